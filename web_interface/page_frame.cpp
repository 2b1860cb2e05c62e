/*
 * Builds the frame lines of every generated page into a TPage. WebPageHeader writes the head, with
 * a title chosen by the document, then the logo, the navigation with the current item marked, and
 * opens the content and banner sections. WebPageBannerToRow closes the banner and opens a "row-2"
 * section, and WebPageFooter closes what is still open and adds the footer navigation. Callers
 * must use them in that order for the tags to nest. WebStreamedPage turns a head, a row source and
 * a tail into a callback that yields the page in windows-1251 pieces.
 */
#include "web_interface/page_frame.h"

#include <memory>

#include "core/codepage.h"

namespace tamrel {

namespace {

// Matching is exact against the decoded path: "", "/" and "/titek.php" share the measurements
// title. Any other document gives an empty string, and the header then has no title line. The
// Modbus and IEC 104 titles carry no brand.
std::string TitleLine(const std::string& document) {
  const std::string brand = kPageBrand;
  auto title = [](const std::string& t) { return "  <title>" + t + "</title>"; };
  if (document.empty() || document == "/" || document == "/titek.php")
    return title("Текущие измерения. " + brand);
  if (document == "/tstek.php") return title("Текущие сигналы. " + brand);
  if (document == "/reg.php") return title("Журнал событий. " + brand);
  if (document == "/alarm.php") return title("Текущие аварии. " + brand);
  if (document == "/arch.php") return title("Архив измерений. " + brand);
  if (document == "/mb.php") return title("Клиенты Modbus.");
  if (document == "/cli.php") return title("Клиенты МЭК-104.");
  return {};
}

struct NavItem {
  const char* target;
  const char* label;
  // Up to two documents make an item current: "Измерения" is marked for both "/" and "/titek.php",
  // and help and about are never marked.
  const char* current_a;  // documents that make the item current (nullptr: none)
  const char* current_b;
};

constexpr NavItem kNav[] = {
    {"titek.php", "Измерения", "/", "/titek.php"},
    {"tstek.php", "Текущие сигналы", "/tstek.php", nullptr},
    {"reg.php", "Журнал", "/reg.php", nullptr},
    {"arch.php", "Архив измерений", "/arch.php", nullptr},
    {"mb.php", "ModBus", "/mb.php", nullptr},
    {"cli.php", "МЭК-104", "/cli.php", nullptr},
    {"help.html", "Помощь", nullptr, nullptr},
    {"index-7.html", "О программе", nullptr, nullptr},
};

// Unlike kNav, the footer has no ModBus or IEC 104 links and marks no current item.
constexpr const char* kFooterNav[][2] = {
    {"titek.php", "Текущие измерения"}, {"tstek.php", "Текущие сигналы"},
    {"reg.php", "Журнал"},              {"arch.php", "Архив измерений"},
    {"help.html", "Помощь"},            {"index-7.html", "О программе"},
};

}  // namespace

void WebPageHeader(const std::string& document, TPage& page) {
  page.push_back("<!DOCTYPE html>");
  page.push_back("<html lang=\"ru\">");
  page.push_back("<head>");
  if (std::string t = TitleLine(document); !t.empty()) page.push_back(std::move(t));
  page.push_back("  <meta charset=\"Windows-1251\">");
  for (const char* css : {"css/reset.css", "css/grid.css", "css/style.css"})
    page.push_back(std::string("  <link rel=\"stylesheet\" href=\"") + css +
                   "\" type=\"text/css\" media=\"all\">");
  page.push_back("  <!--[if lt IE 7]>");
  page.push_back("  <link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" media=\"screen\">");
  page.push_back("  <![endif]-->");
  page.push_back("  <!--[if lt IE 9]>");
  page.push_back("  <script type=\"text/javascript\" src=\"js/html5.js\"></script>");
  page.push_back("  <![endif]-->");
  page.push_back("</head>");
  page.push_back("");
  page.push_back("<body id=\"page2\">");
  page.push_back("  <header>");
  page.push_back("    <div class=\"container_12\">");
  page.push_back("      <div class=\"logo\">");
  page.push_back("        <h1><a href=\"titek.php\">Vexmora</a></h1>");
  page.push_back("        <span>Архивные и текущие значения SCADA</span>");
  page.push_back("      </div>");
  page.push_back("      <a href=\"#\" class=\"rss\"></a>");
  page.push_back("      <nav>");
  page.push_back("        <ul>");
  for (const NavItem& n : kNav) {
    // Both fields are compared with the whole document, so "/reg.php" marks only "Журнал".
    const bool current = (n.current_a && document == n.current_a) ||
                         (n.current_b && document == n.current_b);
    page.push_back(std::string("          <li><a href=\"") + n.target + "\"" +
                   (current ? " class=\"current\"" : "") + ">" + n.label + "</a></li>");
  }
  page.push_back("        </ul>");
  page.push_back("      </nav>");
  page.push_back("    </div>");
  page.push_back("  </header>");
  page.push_back("  <section id=\"content\">");
  page.push_back("    <section class=\"main-banner\">");
  page.push_back("      <div class=\"container_12\">");
}

void WebPageBannerToRow(TPage& page) {
  page.push_back("      </div>");
  page.push_back("    </section>");
  page.push_back("    <section class=\"row-2\">");
  page.push_back("      <div class=\"container_12\">");
}

// The footer is the same for every document, and `document` is not read.
void WebPageFooter(const std::string& document, TPage& page) {
  (void)document;
  page.push_back("      </div>");
  page.push_back("    </section>");
  page.push_back("  </section>");
  page.push_back("  <footer>");
  page.push_back("    <div class=\"container_12\">");
  page.push_back("      <nav>");
  page.push_back("        <ul>");
  for (const auto& n : kFooterNav)
    page.push_back(std::string("          <li><a href=\"") + n[0] + "\">" + n[1] + "</a></li>");
  page.push_back("        </ul>");
  page.push_back("      </nav>");
  page.push_back("      <div class=\"clear\"></div>");
  page.push_back("    </div>");
  page.push_back("  </footer>");
  page.push_back("</body>");
  page.push_back("</html>");
}

WebPageStream WebStreamedPage(const TPage& head, WebPageRows rows, const TPage& tail) {
  struct State {
    std::string head, tail;
    WebPageRows rows;
    bool head_sent = false;
  };
  // Progress lives in a shared_ptr, so copies of the returned callable share it and continue one
  // page rather than restarting it.
  auto st = std::make_shared<State>();
  st->head = Utf8ToCp1251(JoinPage(head));
  // Each row starts with its own CR LF and the tail is given one too. The streamed text then
  // matches the lines joined whole, with no separator needed after the head.
  if (!tail.empty()) st->tail = Utf8ToCp1251("\r\n" + JoinPage(tail));
  st->rows = std::move(rows);
  return [st](std::string& out) {
    // The first call yields only the head, even when it is small. Swapping with an empty string
    // releases the head's memory rather than just clearing it.
    if (!st->head_sent) {
      out += st->head;
      std::string().swap(st->head);
      st->head_sent = true;
      return true;
    }
    // Rows are pulled until the piece reaches kWebPieceBytes. One row may overshoot it, so pieces
    // are only about that size. A finished source is nulled so it is never called again.
    while (st->rows && out.size() < kWebPieceBytes)
      if (!st->rows(out)) st->rows = nullptr;
    // The tail goes into the same call that exhausts the rows, and false marks this as the last
    // piece. With a null `rows` the second call yields the tail alone.
    if (st->rows) return true;
    out += st->tail;
    return false;
  };
}

}  // namespace tamrel
