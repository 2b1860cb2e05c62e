// The current measurements page "/titek.php" with 25101 tags:
//  - BM_TitekBuild/0: the page as it was built before it was sent in pieces (a copy of that
//    builder is kept here): every line in UTF-8, joined, then the whole page converted to
//    windows-1251; the bytes one load held at once;
//  - BM_TitekBuild/1: the page as the router streams it, piece by piece in windows-1251, the
//    way the server sends it; the largest piece. The two alternate, three runs each;
//  - BM_TitekHttp/<clients>: requests per second and latency over loopback from 1 and from 8
//    clients loading the page at once;
//  - BM_ServersUnderWebLoad/<clients>: the executable on a project of 25101 tags, and the
//    round trips of its other servers (Modbus TCP FC3 of 100 registers, IEC 104 TESTFR)
//    while 0 or 8 clients load the page;
//  - BM_NamedRequestsHttp/<clients>: small answers ("/wd.php" naming a tag) over keep-alive
//    connections with the head a browser sends, from 1 and from 8 clients at once: requests
//    per second and latency, where the reading and checking of each head counts most;
//  - BM_LargeAnswerHttp/0: the day journal page over a reg.txt of 47 MB, /1: a picture of
//    20 MB in the web folder; the time to the last octet of one load over loopback.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/config.h"
#include "core/consumers.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/http_client.h"
#include "tests/support/iec104_master.h"
#include "tests/support/tempdir.h"
#include "web_interface/http_server.h"
#include "web_interface/page_frame.h"
#include "web_interface/pages.h"
#include "web_interface/router.h"
#include "web_interface/tx_groups.h"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kTags = kMaxTags;
constexpr int kGroups = 100;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Object(int n) { return "Подстанция " + std::to_string(1 + n % kGroups); }

// The tag table of the in-process benchmarks: 25101 measurements with values and times.
void FillTags() {
  static bool done = false;
  if (done) return;
  done = true;
  Core().Reset();
  for (int n = 1; n <= kTags; ++n) {
    Tx2& t = Core().Tx_arr[n];
    t.perem = "Tag_" + std::to_string(n);
    t.Rus_name = "Измерение номер " + std::to_string(n);
    t.Obj_Rus_Name = Object(n);
    t.analog_perem = true;
    t.MB_NomerReg = n;
    TagGuard g(t);
    t.Text(g) = FormatNumber(n * 1.2345);
    t.AsFloat(g) = n * 1.2345;
    t.Quality(g) = 192;
    t.Source_timestamp1(g) = t.Server_timestamp1(g) = Now();
  }
  Core().EndLoad(kTags);
  PrepareTagGroups();
}

void Percentiles(benchmark::State& state, std::vector<double> ms, const char* prefix) {
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  state.counters[std::string(prefix) + "_p50_ms"] = n ? ms[n / 2] : 0;
  state.counters[std::string(prefix) + "_p99_ms"] = n ? ms[std::min(n - 1, n * 99 / 100)] : 0;
  state.counters[std::string(prefix) + "_max_ms"] = n ? ms.back() : 0;
}

// The builder of the measurements page before it was streamed, for the comparison only: the
// page whole in UTF-8 (one line per tag), then converted whole.
namespace whole_page {

void Cell(std::string& line, std::string_view text) {
  line += "<td>";
  AppendHtml(line, text);
  line += "</td>";
}

void TimeCell(std::string& line, TDateTime t, TDateTime& last_t, std::string& last_text) {
  if (t != last_t || last_text.empty()) {
    last_t = t;
    last_text = DateTimeToStrMs(t);
  }
  Cell(line, last_text);
}

void Rows(TPage& page) {
  page.push_back("<FORM ACTION=titek.php METHOD=GET>");
  page.push_back("<h7>Выберите объект</h7>");
  page.push_back("<SELECT NAME=p_ti>");
  page.push_back("<OPTION selected value = all>Все");
  const TTxGroupTable& groups = TxGroups();
  for (int g = 1; g <= groups.Kol_tx_groups; ++g) {
    const TTx_groups& gr = groups.Tx_groups_arr[static_cast<size_t>(g)];
    page.push_back("<OPTION value = " + HtmlEscape(gr.Name_gr_En) + ">" + HtmlEscape(gr.Name_gr_RUS));
  }
  page.push_back("</SELECT>");
  page.push_back("<input type=\"submit\" value=\"Отобразить данные!\">");
  page.push_back("</FORM>");
  WebPageBannerToRow(page);
  page.push_back("<table>");
  page.push_back("<tr><th>№</th><th>Объект</th><th>Имя переменной</th><th>Имя измерения</th><th>Значение</th>"
                 "<th>AsFloat</th><th>q</th><th>Адр.</th><th>Время источника</th><th>Время сервера</th>"
                 "<th>Время крит. секц.</th><th>состояние крит. секц.</th><th>step</th></tr>");
  const int kol = Core().Kol_tx.load();
  int row = 0;
  TDateTime last_t = 0;
  std::string last_text;
  for (int n = 1; n <= kol; ++n) {
    const Tx2& t = Core().Tx_arr[n];
    if (t.diskr_perem) continue;
    const TagValue v = t.Value();
    ++row;
    const int reg = t.MB_NomerReg.load(std::memory_order_relaxed);
    std::string line;
    line.reserve(512);
    line += row % 2 ? "<tr class=\"even\">" : "<tr class=\"odd\">";
    line += "<td>" + std::to_string(row) + "</td>";
    Cell(line, t.Obj_Rus_Name.empty() ? t.Obj_Eng_Name : t.Obj_Rus_Name);
    Cell(line, t.perem);
    Cell(line, t.Rus_name);
    Cell(line, TrimDecimals(v.Text, 2));
    Cell(line, FormatNumber(v.AsFloat));
    line += "<td>" + std::to_string(v.Quality) + "</td>";
    line += reg >= 1 ? "<td>" + std::to_string(reg) + "</td>" : "<td> - </td>";
    TimeCell(line, v.Source_timestamp1, last_t, last_text);
    TimeCell(line, v.Server_timestamp1, last_t, last_text);
    TimeCell(line, t.last_time_enter_to_section_tx.load(std::memory_order_relaxed), last_t, last_text);
    line += t.section_tx_is_entered.load(std::memory_order_relaxed) ? "<td>Захвачена</td>" : "<td>0</td>";
    line += "<td>" + std::to_string(t.Step_izm.load(std::memory_order_relaxed)) + "</td>";
    line += "</tr>";
    page.push_back(std::move(line));
  }
  page.push_back("</table>");
  page.push_back("<p><a href=\"log.php\">Включение/выключение логгирования</a></p>");
}

// The windows-1251 page and the bytes the load held at once (the UTF-8 page and its copy).
std::string Build(size_t& held) {
  TPage page;
  WebPageHeader("/titek.php", page);
  Rows(page);
  WebPageFooter("/titek.php", page);
  const std::string utf8 = JoinPage(page);
  std::string cp1251 = Utf8ToCp1251(utf8);
  held = utf8.size() + cp1251.size();
  return cp1251;
}

}  // namespace whole_page

void BM_TitekBuild(benchmark::State& state) {
  FillTags();
  const bool streamed = state.range(0) == 1;
  const WebSite site{"/nonexistent", nullptr};
  size_t bytes = 0, held = 0;
  for (auto _ : state) {
    if (streamed) {
      const WebAnswer a = WebCommandGet("GET", "/titek.php", "", site);
      std::string piece;
      bytes = 0;
      for (bool more = true; more;) {
        piece.clear();
        more = a.stream(piece);
        bytes += piece.size();
        held = std::max(held, piece.capacity());
        benchmark::DoNotOptimize(piece.data());
      }
    } else {
      const std::string page = whole_page::Build(held);
      bytes = page.size();
      benchmark::DoNotOptimize(page.data());
    }
  }
  // Both give the same page.
  size_t unused;
  if (WholeBody(WebCommandGet("GET", "/titek.php", "", site)) != whole_page::Build(unused))
    state.SkipWithError("the streamed page differs from the whole one");
  state.SetLabel(streamed ? "streamed in windows-1251" : "whole in UTF-8, then converted");
  state.counters["page_bytes_1251"] = static_cast<double>(bytes);
  state.counters["held_bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_TitekBuild)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// `clients` threads load the page for `seconds`; the latencies of every load.
std::vector<double> LoadPages(int port, int clients, double seconds, const std::string& target,
                              std::atomic<long>* failures, size_t* page_bytes) {
  std::vector<double> all;
  std::mutex mu;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      std::vector<double> mine;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        const test::HttpReply r = test::HttpRequest(port, "GET", target);
        if (r.status == 200) {
          mine.push_back(Ms(Clock::now() - t0));
          if (page_bytes) *page_bytes = r.body.size();
        } else if (failures) {
          ++*failures;
        }
      }
      std::lock_guard<std::mutex> g(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  return all;
}

// The web server on a free port of the loopback address.
std::unique_ptr<THttpServer> LoopbackServer(const std::string& web_dir) {
  THttpServer::Options o;
  o.bind_address = "127.0.0.1";
  auto server = std::make_unique<THttpServer>(web_dir, o);
  server->Start(0);
  return server;
}

void BM_TitekHttp(benchmark::State& state) {
  FillTags();
  const auto server = LoopbackServer("/nonexistent");
  const int clients = static_cast<int>(state.range(0));
  const double seconds = 5;
  std::vector<double> lat;
  std::atomic<long> failures{0};
  size_t bytes = 0;
  for (auto _ : state) lat = LoadPages(server->Port(), clients, seconds, "/titek.php", &failures, &bytes);
  server->Stop();
  state.counters["req_per_s"] = static_cast<double>(lat.size()) / seconds;
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["failures"] = static_cast<double>(failures.load());
  Percentiles(state, lat, "page");
}
BENCHMARK(BM_TitekHttp)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One keep-alive connection's requests: each answer is read to the end of its length; a
// connection the server closes (it serves a few requests per connection) is opened again.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) : port_(port) {}
  ~KeepAliveClient() { Close(); }

  // The request's status, 0 when none came back.
  int Request(const std::string& head) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = test::ConnectLoopback(port_, 5);
      if (fd_ < 0) return 0;
      if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        const int status = ReadAnswer();
        if (status != 0) return status;
      }
      Close();
    }
    return 0;
  }

 private:
  int ReadAnswer() {
    buf_.clear();
    size_t end = std::string::npos;
    char tmp[8192];
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive(tmp, sizeof tmp)) return 0;
    }
    const size_t cl = buf_.find("Content-Length: ");
    const size_t length = cl < end ? std::strtoul(buf_.c_str() + cl + 16, nullptr, 10) : 0;
    while (buf_.size() < end + 4 + length)
      if (!Receive(tmp, sizeof tmp)) return 0;
    const int status = std::atoi(buf_.c_str() + 9);
    if (buf_.find("Connection: close", 0) < end) Close();
    return status;
  }
  // The server sends an answer's head and body in two writes: the client acknowledges at
  // once (as at the start of a connection), or the body would wait for the delayed
  // acknowledgement of the head and every answer would take 40 ms.
  bool Receive(char* tmp, size_t size) {
    const ssize_t n = ::recv(fd_, tmp, size, 0);
    if (n <= 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

void BM_NamedRequestsHttp(benchmark::State& state) {
  FillTags();
  const auto server = LoopbackServer("/nonexistent");
  const int clients = static_cast<int>(state.range(0));
  const double seconds = 5;
  const std::string head =
      "GET /wd.php?Tag_12345 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Connection: keep-alive\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7\r\n"
      "Referer: http://127.0.0.1/titek.php?p_ti=all\r\n"
      "Cache-Control: max-age=0\r\n"
      "\r\n";
  std::vector<double> lat;
  std::atomic<long> failures{0};
  std::mutex mu;
  for (auto _ : state) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&] {
        KeepAliveClient client(server->Port());
        std::vector<double> mine;
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          if (client.Request(head) == 200) mine.push_back(Ms(Clock::now() - t0));
          else ++failures;
        }
        std::lock_guard<std::mutex> g(mu);
        lat.insert(lat.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : ts) t.join();
  }
  server->Stop();
  state.counters["req_per_s"] = static_cast<double>(lat.size()) / seconds;
  state.counters["failures"] = static_cast<double>(failures.load());
  Percentiles(state, lat, "answer");
}
BENCHMARK(BM_NamedRequestsHttp)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The day files of the large answers lie below the benchmark's folder.
class BenchArchive : public IArchiveServices {
 public:
  explicit BenchArchive(std::string root) : root_(std::move(root)) {}
  std::string Day_file_path(int, int, int, const std::string& file_name) override { return root_ + "/" + file_name; }

 private:
  std::string root_;
};

// A day journal of about `bytes` octets in windows-1251, one event a line.
std::string Journal(size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  const std::string text = Utf8ToCp1251(" Дверь шкафа открыта <ТП-10> & \"ввод 1\"");
  for (int n = 0; out.size() < bytes; ++n) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "15-03-2023 %02d:%02d:%02d.%03d", n / 3600000 % 24, n / 60000 % 60,
                  n / 1000 % 60, n % 1000);
    out += stamp;
    out += text;
    out += std::to_string(n);
    out += "\r\n";
  }
  return out;
}

void BM_LargeAnswerHttp(benchmark::State& state) {
  static test::TempProgramDir dir;
  static const bool made = [] {
    dir.Write("history/reg.txt", Journal(47u << 20));
    std::string picture(20u << 20, '\0');
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 131 + (i >> 12));
    dir.Write("web/big.png", picture);
    return true;
  }();
  (void)made;
  BenchArchive archive(dir.file("history"));
  Consumers().archive.Set(&archive);
  const auto server = LoopbackServer(dir.file("web"));
  const bool journal = state.range(0) == 0;
  const std::string target = journal ? "/reg.php?p_year=2023&p_mounth=3&p_day=15" : "/big.png";
  size_t bytes = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const test::HttpReply r = test::HttpRequest(server->Port(), "GET", target);
    ms.push_back(Ms(Clock::now() - t0));
    if (r.status != 200) state.SkipWithError("the answer was not 200");
    bytes = r.body.size();
  }
  server->Stop();
  Consumers().archive.Set(nullptr);
  state.SetLabel(journal ? "journal page, reg.txt of 47 MB" : "static picture of 20 MB");
  state.counters["body_bytes"] = static_cast<double>(bytes);
  Percentiles(state, ms, "last_octet");
}
BENCHMARK(BM_LargeAnswerHttp)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The executable on a project of 25101 measurements (the first 100 in Modbus registers 0..99),
// with its web, Modbus TCP and IEC 104 servers.
class Gateway {
 public:
  Gateway()
      : web_(FreePort()), mb_(FreePort()), iec_(FreePort()),
        process_(std::string(TAMREL_BINARY_DIR) + "/tamrel", dir_.path()) {
    test::GprBuilder b;
    b.filler = 0;
    const std::string saved = test::AddMeasurements(b, 1, kTags, web_, mb_, iec_);
    for (int n = 1; n <= 100; ++n) {
      b.tags[static_cast<size_t>(n - 1)].MB_NomerReg = n - 1;
      b.tags[static_cast<size_t>(n - 1)].MB_TypeReg = 4;
    }
    b.WriteTo(dir_.file("main.gpr"));
    dir_.Write("tmp.val2", Utf8ToCp1251(saved));
  }
  bool Start() { return process_.Start(std::chrono::seconds(120)); }
  int web_, mb_, iec_;

 private:
  test::TempProgramDir dir_;
  test::GatewayProcess process_;
};

void BM_ServersUnderWebLoad(benchmark::State& state) {
  // One gateway for both runs; stopped when the program ends.
  static Gateway gateway;
  static const bool started = gateway.Start();
  Gateway* gw = started ? &gateway : nullptr;
  if (!gw) {
    state.SkipWithError("the gateway did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const double seconds = 6;
  std::vector<double> mb_lat, iec_lat, page_lat;
  long mb_err = 0, iec_err = 0;
  for (auto _ : state) {
    std::atomic<bool> run{true};
    std::thread web([&] {
      if (clients > 0) page_lat = LoadPages(gw->web_, clients, seconds, "/titek.php", nullptr, nullptr);
    });
    std::thread mb([&] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", gw->mb_);
      modbus_set_slave(ctx, 1);
      modbus_set_response_timeout(ctx, 2, 0);
      if (modbus_connect(ctx) != 0) {
        ++mb_err;
        return;
      }
      uint16_t regs[100];
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (modbus_read_registers(ctx, 0, 100, regs) == 100) mb_lat.push_back(Ms(Clock::now() - t0));
        else ++mb_err;
        std::this_thread::sleep_for(20ms);
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
    std::thread iec([&] {
      test::Iec104Master m;
      if (!m.connect(static_cast<uint16_t>(gw->iec_))) {
        ++iec_err;
        return;
      }
      m.set_answer_testfr(false);
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        m.testfr();
        if (m.wait_for([](const test::m104::Apdu& a) {
              return a.kind == test::m104::FrameKind::U && a.ucode == test::m104::TESTFR_CON;
            }, 2000))
          iec_lat.push_back(Ms(Clock::now() - t0));
        else
          ++iec_err;
        std::this_thread::sleep_for(20ms);
      }
    });
    web.join();
    mb.join();
    iec.join();
    run = false;
  }
  Percentiles(state, mb_lat, "modbus");
  Percentiles(state, iec_lat, "iec104");
  if (clients > 0) {
    Percentiles(state, page_lat, "page");
    state.counters["page_per_s"] = static_cast<double>(page_lat.size()) / seconds;
  }
  state.counters["errors"] = static_cast<double>(mb_err + iec_err);
}
BENCHMARK(BM_ServersUnderWebLoad)->Arg(0)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
