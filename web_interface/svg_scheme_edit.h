// The text edits of the mimic scheme preparation: the fixed texts it inserts and looks for,
// the element end and style tests of one SVG line, the navigation and pop-up handlers, the
// alarm grid and the case-blind replacement of the per-group copies. Each edit takes one
// line and returns it rewritten; a line it does not apply to comes back unchanged.
//
// The marker syntax ("{{val.", " | numb:", " | format_on", " | format_off", " | kvt") and the
// handler names are the browser front-end's. Every text placed into the drawing (names,
// display names made safe with Safe_name_chars, comments, group texts) is XML-escaped, so
// that a prepared file stays well-formed XML.
#pragma once
#include <string>
#include <string_view>

namespace tamrel::svg {

// The root element; its size becomes the page width. The width is quoted so that the
// prepared file stays well-formed XML.
inline constexpr std::string_view kR1 = "<svg xmlns=\"http:";
inline constexpr std::string_view kR2 = "width=\"";
inline constexpr std::string_view kR3 = "viewBox=\"";
inline constexpr std::string_view kR4 = " width=\"100%\" ";
// Tag bindings by element id.
inline constexpr std::string_view kI1 = "id=\"";
inline constexpr std::string_view kI2 = "_on\"";
inline constexpr std::string_view kI3 = "_off\"";
inline constexpr std::string_view kQ = "\"";
inline constexpr std::string_view kS1 = "style=\"";
inline constexpr std::string_view kS2 = ";\"";
inline constexpr std::string_view kS3 = " style=\"opacity: ";
inline constexpr std::string_view kS4 = ";\" ";
// Control handlers and titles.
inline constexpr std::string_view kC1 = " onclick=\"tmcontrol('";
inline constexpr std::string_view kC2 = "','";
inline constexpr std::string_view kC3 = "', ";
inline constexpr std::string_view kC4 = ")\" title=\"Управление ";
inline constexpr std::string_view kC5 = " title=\"";
inline constexpr std::string_view kC6 = " onclick=\"tmcontrolti('";
inline constexpr std::string_view kC7 = " style=\"cursor:pointer;\"";
inline constexpr std::string_view kC8 = " cursor:pointer; ";
// Blinking of a state that waits for acknowledgement.
inline constexpr std::string_view kA1 = "  <animate dur=\"0.8s\" begin=\"0\" values=\"{{(val.kvit.";
inline constexpr std::string_view kA2 = " | kvt)*(val.";
inline constexpr std::string_view kA3 = ")}} ; {{val.";
inline constexpr std::string_view kA4 =
    "}}\" keyTimes=\"0; 1\"  attributeName=\"opacity\" repeatCount=\"indefinite\"/> ";
// Range bindings and the ids of the per-group copies.
inline constexpr std::string_view kG1 = "<g id=\"range_out_";
inline constexpr std::string_view kG2 = " id=\"gr.";
inline constexpr std::string_view kG3 = " id=\"gr.range_out_";
inline constexpr std::string_view kG4 = " id=\"";
inline constexpr std::string_view kG5 = " id=\"range_out_";
// Navigation to another scheme.
inline constexpr std::string_view kL1 = " onclick=\"javascript:window.location='";
inline constexpr std::string_view kL2 = "'\" title=\"Переход на схему ";
inline constexpr std::string_view kL3 = "<g id=\"";
inline constexpr std::string_view kL4 = " style=\"cursor:pointer;\" ";
// Pop-up of another scheme.
inline constexpr std::string_view kP1 = " onclick=\"javascript:w2popup.load({ url: '";
inline constexpr std::string_view kP2 =
    "', showMax: true, onClose   : function (event) { console.log('close'); } })\" "
    "title=\"Открыть в новом окне  ";
inline constexpr std::string_view kP3 =
    "', showMax: true , onClose   : function (event) { console.log('close'); }})\" "
    "title=\"Открыть в новом окне ";
// The alarm grid.
inline constexpr std::string_view kF1 = "<rect id=\"alarms_foreignobject\"";
inline constexpr std::string_view kF2 =
    "<div style=\"overflow: auto; height: 100%; font: 10px;\"><div id=\"grid_for_alarms\" "
    "style=\"width: 100%; height: 100%;\"></div></div>";
// jQuery statements of the attribute bindings.
inline constexpr std::string_view kJ1 = "$( \"#";
inline constexpr std::string_view kJ2 = "\" ).attr({ ";
inline constexpr std::string_view kJ3 = "\" ).css(\"";
inline constexpr std::string_view kJ4 = "\", \"";
inline constexpr std::string_view kJ5 = "\"+";

// The position of the element's end: the line's first "/>", else its first ">"; npos when
// there is none or it lies before the third character (nothing is inserted there).
size_t ElementEnd(std::string_view line);
// The position of the style attribute: S1 counts only beyond the line's first four
// characters; npos when the line has none.
size_t StylePos(std::string_view line);
// Inserts text at the element's end; false when the line has no usable end.
bool InsertAtEnd(std::string& line, std::string_view text);
// Inserts C8 right after S1 when the line has a style attribute.
void CursorAfterStyle(std::string& line);

// A navigation handler to `target`, titled with the comment (the target when the comment is
// empty), both escaped: before the first "/>", or after the id of a group.
std::string AddSchemeLink(std::string_view target, std::string_view comment, std::string_view line);
// The same for a pop-up of `target`; the comment is made safe for the attribute.
std::string AddPopupLink(std::string_view target, std::string_view comment, std::string_view line);
// The alarm rectangle becomes a foreignObject holding the alarm grid, with its transform
// folded into its geometry.
std::string InsertAlarmsGrid(std::string_view line);

// Every occurrence of `from`, ignoring the case of Latin and Cyrillic letters, replaced by
// `to`, left to right without rescanning the replacements.
std::string ReplaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to);
// Every occurrence of `from` (exact) replaced by `to`, left to right.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace tamrel::svg
