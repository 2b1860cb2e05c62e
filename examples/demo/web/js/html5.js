// Makes old Internet Explorer (below 9) style the HTML5 elements of the pages.
(function () {
  var names = ["header", "footer", "nav", "section"];
  for (var i = 0; i < names.length; i++) document.createElement(names[i]);
})();
