// The frame every generated page shares: the head with the title of the page, the header
// with the logo and the navigation (the current page marked), the opening of the banner and
// content sections, and the footer that closes them. The builders fill what lies between.
#pragma once
#include <functional>
#include <string>

#include "web_interface/web_text.h"

namespace tamrel {

inline constexpr const char* kPageBrand = "Web-интерфейс SCADA-системы Vexmora.";

void WebPageHeader(const std::string& document, TPage& page);
void WebPageFooter(const std::string& document, TPage& page);

// The closing of the banner block and section and the opening of a section of class "row-2"
// with a "container_12" block: where a builder's table follows its form.
void WebPageBannerToRow(TPage& page);

// The next rows of a page sent as it is built, appended to `out` in windows-1251, each begun
// with CR LF; false once the last row is in (or there is none).
using WebPageRows = std::function<bool(std::string& out)>;
// A generated page sent as it is built, in windows-1251: the lines of `head` (the frame's
// header and what comes before the rows), the rows, then the lines of `tail` (the footer
// included); the same text as the lines joined whole. The pieces are of about kWebPieceBytes.
WebPageStream WebStreamedPage(const TPage& head, WebPageRows rows, const TPage& tail);

}  // namespace tamrel
