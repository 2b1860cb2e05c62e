// The page builders of the router. A builder appends its lines to the page between the
// frame's header and footer; kind and query are what the router hands it (the query is the
// raw query string, compared as it stands). Every builder runs on an HTTP connection thread
// and reads the tables of the other subsystems without their locks, or through their views
// (core/status_views.h), which never block their threads.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/find_val.h"
#include "web_interface/web_text.h"

namespace tamrel {

// ---- current values ("/", "/titek.php": kind "ti"; "/tstek.php": kind "ts") ----
// The whole page, frame included, as it is built: the tag table is walked while the page is
// sent. The object filter takes the query as it stands or form-decoded.
WebPageStream WebPageTags(const std::string& document, const std::string& kind, const std::string& query);
// A number text cut to at most `digits` digits after its decimal separator (the first '.',
// else the first ','); nothing is rounded, and an exponent after the cut digits is kept.
std::string TrimDecimals(std::string_view text, int digits);

// ---- journal, archive and alarm messages ----
// The day pages, frame included, as they are built: the day file is read a line at a time
// while the page is sent. A day file that exists but cannot be opened raises.
WebPageStream WebPageReg(const std::string& document, const std::string& query);
WebPageStream WebPageArch(const std::string& document, const std::string& query);
void WebPageAlarm(const std::string& kind, const std::string& query, TPage& page);

// One output alarm message.
struct TAlarm_Out {
  std::string Name;
  std::string Message_alarm;
  int Priority = 0;
  int Nomer_Alarm_All = 0;
  TDateTime Date = 0;
  int Font_Style = 0;
  int Use_This_Style_font = 0;
  std::string Wave;
  bool Arch_To_Gh = false;
  std::string Message_Snyatie;
};
// The rows of the alarm messages page. Nothing in the system produces output alarm
// messages, so the list of the process stays empty.
void WebAlarmRows(const std::vector<TAlarm_Out>& rows, TPage& page);

// ---- clients of the protocol servers ----
void WebPageCli(const std::string& kind, const std::string& query, TPage& page);
void WebPageMb(const std::string& kind, const std::string& query, TPage& page);
void WebPageMbCli(const std::string& kind, const std::string& query, TPage& page);

// ---- logging switches, life counters, watchdog ----
void WebPageLog(const std::string& kind, const std::string& query, TPage& page);
void WebPageLife(const std::string& kind, const std::string& query, TPage& page);
void WebPageWd(const std::string& document, const std::string& query, TPage& page);

// The name lookup of the tag name a request gives (the whole query of "/wd.php" and of the
// lock actions): the name as it stands, or, when that names nothing, as WebNameDecode reads
// it.
void FindRequestName(const std::string& query, TFind_Val& result);

// ---- maintenance actions (no page) ----
// How long a lock take of "/crit_sect.php" may wait, and what ends its wait early.
struct TLockTakeWait {
  int max_ms = 30000;
  const std::atomic<bool>* stopping = nullptr;  // the web server's stop
  std::function<bool()> client_gone;            // its client has closed the connection
};
// Takes the lock of the tag the query names; waits while another holder has it, until it is
// free, `wait.max_ms` have passed, the server stops or the client has gone.
void WebPageCritSect(const std::string& document, const std::string& query, const TLockTakeWait& wait);
void WebPageSbrosSect(const std::string& document, const std::string& query);
void WebPageSbrosSectAll();
void WebPageZavisPlugin();
// Raises a test exception inside a guard and logs it.
void WebPageExcept();

}  // namespace tamrel
