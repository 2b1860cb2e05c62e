// The client pages of the protocol servers: the IEC 104 slots and master records, the slots
// of the first Modbus TCP slave server and the servers for devices that connect to the
// gateway. Everything is read through the owners' views, which never block their threads.
#include "core/status_views.h"
#include "web_interface/page_frame.h"
#include "web_interface/pages.h"

namespace tamrel {

namespace {

// Takes text that is already escaped; callers pass HtmlEscape or FrameBytesToHtml output, or fixed
// words.
std::string Td(const std::string& escaped) { return "<td>" + escaped + "</td>"; }
const char* YesNo(bool b) { return b ? "Есть" : "Нет"; }

}  // namespace

void WebPageCli(const std::string& kind, const std::string& query, TPage& page) {
  (void)kind, (void)query;
  // Opens with the banner-to-row switch, so the table lands in the "row-2" section.
  WebPageBannerToRow(page);
  page.push_back("<table>");
  page.push_back(
      "<tr><th>№</th><th>RemoteAddress</th><th>RemotePort</th><th>Соединение</th>"
      "<th>isConnect</th><th>flag</th><th>Connected</th><th>прим.</th></tr>");
  const Iec104ClientsView v = StatusViews().iec104->Clients();
  // Without a pool the slot table stays empty and the function returns after closing it, with no
  // master table.
  if (v.pool) {
    for (size_t i = 0; i < v.slots.size(); ++i) {
      const Iec104SlotView& s = v.slots[i];
      // Slots are numbered from 0, and the class follows that index, so slot 0 is "odd".
      std::string row = i % 2 ? "<tr class=\"even\">" : "<tr class=\"odd\">";
      row += Td(std::to_string(i));
      // A slot without a socket shows "nil" in its address, port and connection cells.
      if (s.has_socket) {
        row += Td(HtmlEscape(s.RemoteAddress)) + Td(std::to_string(s.RemotePort)) +
               Td(YesNo(s.socket_connected));
      } else {
        row += Td("nil") + Td("nil") + Td("nil");
      }
      row += Td(YesNo(s.isConnect));
      row += Td(HtmlEscape(s.flag));
      row += Td(YesNo(s.isConnect));
      if (s.on_link) {
        row += Td("Assigned_" + FrameBytesToHtml(s.link_to_write) + " _ " +
                  FrameBytesToHtml(s.link_read) + (s.link_connected ? " Connect" : ""));
      } else {
        row += Td("-");
      }
      row += "</tr>";
      page.push_back(std::move(row));
    }
  }
  page.push_back("</table>");
  if (!v.pool) return;
  page.push_back("<table>");
  page.push_back("<tr><th>№</th><th>Имя</th></tr>");
  for (size_t i = 0; i < v.masters.size(); ++i) {
    const size_t j = i + 1;
    // Names of four characters or fewer are skipped, but numbering still follows the index. With a
    // short name at index 1, the rows read 1 and 3.
    if (v.masters[i].size() <= 4) continue;
    page.push_back(std::string(j % 2 ? "<tr class=\"odd\">" : "<tr class=\"even\">") +
                   Td(std::to_string(j)) + Td(HtmlEscape(v.masters[i])) + "</tr>");
  }
  page.push_back("</table>");
}

void WebPageMb(const std::string& kind, const std::string& query, TPage& page) {
  (void)kind, (void)query;
  WebPageBannerToRow(page);
  page.push_back("<p>Порт 1</p>");
  page.push_back("<table>");
  page.push_back(
      "<tr><th>№</th><th>RemoteAddress</th><th>RemotePort</th><th>Последний прием</th>"
      "<th>Read Packet</th><th>Write Packet</th><th>Crit sect write</th><th>Crit sect read</th>"
      "<th>Crit sect read temp</th></tr>");
  for (const MbSlaveSlotView& s : StatusViews().modbus_slave->Server1Slots()) {
    // Only slots whose last receive time is above 1 are listed; the negated test also drops a NaN
    // time.
    if (!(s.Date_time > 1)) continue;
    // The row class follows the slot number, not the position in the list, so the stripes can
    // repeat when slots are skipped.
    std::string row = s.slot % 2 ? "<tr class=\"even\">" : "<tr class=\"odd\">";
    row += Td(std::to_string(s.slot)) + Td(HtmlEscape(s.RemoteAddress)) +
           Td(std::to_string(s.RemotePort)) + Td(HtmlEscape(DateTimeToStr(s.Date_time))) +
           Td(FrameBytesToHtml(s.Read_Packet)) + Td("-") + Td("") +
           Td(s.read_entered ? "Entered" : "OK") + Td(s.read_temp_entered ? "Entered" : "OK") +
           "</tr>";
    page.push_back(std::move(row));
  }
  page.push_back("</table>");
}

void WebPageMbCli(const std::string& kind, const std::string& query, TPage& page) {
  (void)kind, (void)query;
  // Writes plain text lines with no table: the server count, then for each server its 1-based
  // number, its port and its escaped peers.
  const std::vector<DeviceServerView> servers = StatusViews().polling->Device_servers();
  page.push_back("    kol_mb_serv =  " + std::to_string(servers.size()));
  for (size_t i = 0; i < servers.size(); ++i) {
    page.push_back("    i =  " + std::to_string(i + 1));
    page.push_back("    mb_serv_ch_indy_t[i]. =  " + std::to_string(servers[i].port));
    for (const std::string& peer : servers[i].peers) page.push_back(HtmlEscape(peer));
  }
}

}  // namespace tamrel
