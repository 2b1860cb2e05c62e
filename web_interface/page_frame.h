// The frame every generated page shares: the head with the title of the page, the header
// with the logo and the navigation (the current page marked), the opening of the banner and
// content sections, and the footer that closes them. The builders fill what lies between.
#pragma once
#include <string>

#include "web_interface/web_text.h"

namespace tamrel {

inline constexpr const char* kPageBrand = "Web-интерфейс SCADA-системы Vexmora.";

void WebPageHeader(const std::string& document, TPage& page);
void WebPageFooter(const std::string& document, TPage& page);

// The closing of the banner block and section and the opening of a section of class "row-2"
// with a "container_12" block: where a builder's table follows its form.
void WebPageBannerToRow(TPage& page);

}  // namespace tamrel
