// Disturbance records from the relay simulator into COMTRADE files: for each relay type a
// record handed over byte for byte (odd tails, zones not ready at first, a 32-bit data size);
// which record is chosen; the transfer's faults and limits (a record appearing meanwhile,
// wrong totals, repeated exchange numbers, oversized zones, a relay that never gets ready,
// the 14 minutes, three failures, oversized records); the replacement pairs; the folder; the
// stop; and the whole path through the polling facade.
#include "modbus/mb_oscill_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/datetime.h"
#include "core/log.h"
#include "host/registry.h"
#include "host/service_module.h"
#include "modbus/mb_facade.h"
#include "modbus/mb_polling_facade.h"
#include "modbus/mb_relay.h"
#include "tests/modbus/mb_relay_fixture.h"
#include "tests/support/modbus_cfg_builder.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/wait.h"

namespace tamrel {
namespace {

using Sim = test::RelaySimulator;
using test::CountLines;

// A record of the simulator: a text configuration of cfg_size bytes and binary data.
Sim::Record MakeRecord(TOscDate date, size_t cfg_size, size_t dat_size, unsigned seed = 1) {
  // Repeats filler lines until the configuration reaches cfg_size, then cuts it to exactly that
  // length, so any size can be asked for, even 0 or one ending mid-line. The data bytes come from
  // an mt19937 seeded with seed, so a seed always gives the same bytes and different seeds give
  // different records.
  Sim::Record r;
  r.date = {date[0], date[1], date[2], date[3]};
  std::string cfg = "F1,REL670,1999\r\n2,1A,1D\r\n1,IA,A,,A,1.0,0.0,0,-32767,32767,1,1,P\r\n";
  while (cfg.size() < cfg_size) cfg += "50\r\n1\r\n1200," + std::to_string(cfg.size()) + "\r\n";
  r.cfg = cfg.substr(0, cfg_size);
  std::mt19937 rnd(seed);
  r.dat.resize(dat_size);
  for (char& c : r.dat) c = static_cast<char>(rnd() & 0xFF);
  return r;
}

// A date is four words. As LogOfADownload shows, kA becomes the name 230511_140507123. The second
// word packs month and day and the third hour and minute, each high byte first, and the fourth
// holds 7123 for 07 s 123 ms. kA is the newest date and kC the oldest.
constexpr TOscDate kA{23, 5 << 8 | 11, 14 << 8 | 5, 7123};
constexpr TOscDate kB{23, 5 << 8 | 10, 9 << 8 | 45, 100};
constexpr TOscDate kC{23, 5 << 8 | 9, 0 << 8 | 1, 59999};

class OscillDownload : public test::TagTableTest {
 protected:
  OscillDownload() {
    // Save_Obmen_v_File_flag is a process-wide flag. It is set for the fixture's lifetime and
    // cleared in the destructor, so it does not carry over into later tests.
    Save_Obmen_v_File_flag = true;
    ::mkdir(dir_.file("osc").c_str(), 0755);
  }
  ~OscillDownload() override { Save_Obmen_v_File_flag = false; }

  // A relay of that type at slave 9 and a device "F1" downloading from it.
  void Relay(int type) {
    // The line is released before the simulator it connects to is replaced, and a new master is
    // then built on the new line.
    line_.reset();
    sim_ = std::make_unique<Sim>(type, 9);
    line_ = std::make_unique<test::SimLine>(sim_->port(), stop_);
    master_ = std::make_unique<TMbMaster>(*line_);
    dev_.Name = "F1";
    // NomerPC 4 is the key dl_ keeps its state for this device under, and St() reads State(4).
    // Address 9 matches the simulator's slave.
    dev_.NomerPC = 4;
    dev_.AdressOfUstr = 9;
    dev_.Type_device = type;
    dev_.Download_oscill = true;
  }
  // The first list entry is an empty device and dev_ is the second. Replacements are looked up in
  // param/<device name>.cfg, as the replacement tests show.
  void Load() { dl_.LoadSepamCfg({TModBus_dev{}, dev_}, TPollLog(1)); }
  void Attempt() { dl_.Download_oscill_sepam(*master_, dev_, TPollLog(1)); }
  // State() is null until the downloader holds state for the device. St() dereferences it, so call
  // it only after an Attempt.
  const TSepamDevState& St() { return *dl_.State(dev_.NomerPC); }
  std::string FileOf(const TOscDate& d, const char* ext) {
    return dir_.Read("osc/F1_" + MakeOscillFileName(d) + ext);
  }
  bool Written(const TOscDate& d) { return dir_.Exists("osc/F1_" + MakeOscillFileName(d) + ".CFG"); }
  std::vector<std::string> Log() { return test::ThreadLogLines(dir_); }
  std::string ServiceLog() { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }
  void ClearLogs() {
    std::remove(dir_.file("Thread1.txt").c_str());
    std::remove(dir_.file("log_service.txt").c_str());
  }
  // The date words of the request-zone writes, and the acknowledgements, since the last call.
  struct Writes {
    std::vector<std::vector<uint16_t>> requests;
    std::vector<int> acks;
  };
  // Sorts the writes the simulator saw since the last call. Function 16 to the type's request
  // register carries a date, and function 6 to its transfer register is an acknowledgement. Any
  // other write fails the test, so a downloader writing anywhere else is caught.
  Writes TakeWrites() {
    const Sim::Map m = Sim::MapOf(dev_.Type_device);
    Writes w;
    for (const Sim::Request& r : sim_->TakeWrites()) {
      if (r.function == 16 && r.reg == m.request_reg) w.requests.push_back(r.values);
      else if (r.function == 6 && r.reg == m.transfer_reg) w.acks.push_back(r.values[0]);
      else ADD_FAILURE() << "write " << r.function << " to " << r.reg;
    }
    return w;
  }

  platform::StopSignal stop_;
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<test::SimLine> line_;
  std::unique_ptr<TMbMaster> master_;
  TModBus_dev dev_;
  // Records are written into the osc folder, and stop_ is the signal the downloader watches for a
  // stop.
  TOscillDownloader dl_{dir_.file("osc"), &stop_};
};

TEST_F(OscillDownload, EachTypeHandsOverARecordByteForByte) {
  const struct {
    int type;
    size_t cfg, dat;
    int not_ready;
    int block;
  } rows[] = {
      {1, 301, 522, 0, 248},   // 823 bytes: three full zones and an odd tail of 79
      {2, 300, 444, 0, 248},   // 744: three full zones end the loop
      {3, 1201, 70001, 1, 248},  // data size above 16 bits (word 4 high)
      {4, 17, 84, 3, 101},     // one zone of 101 bytes: 50 words and one high byte
      {5, 248, 249, 2, 248},   // configuration ends a zone, data one byte over
      {6, 5, 0, 0, 248},       // no data at all
  };
  // Zones take block bytes from the configuration followed by the data, as one stream. For type 1,
  // 301 + 522 = 823 = 3·248 + 79, which makes four zones. Each zone is read once plus not_ready
  // times before it is ready, hence transfer_reads = zones·(1 + not_ready).
  for (const auto& r : rows) {
    SCOPED_TRACE("type " + std::to_string(r.type));
    Relay(r.type);
    dl_.InitSepamTypes();
    const Sim::Record rec = MakeRecord(kA, r.cfg, r.dat, static_cast<unsigned>(r.type));
    sim_->With([&](Sim::State& s) {
      s.records = {rec};
      s.not_ready_reads = r.not_ready;
      s.block = r.block;
    });
    Attempt();
    EXPECT_EQ(FileOf(kA, ".CFG"), rec.cfg);
    EXPECT_EQ(FileOf(kA, ".DAT"), rec.dat);
    ASSERT_NE(dl_.State(dev_.NomerPC), nullptr);
    EXPECT_TRUE(St().Oscills_sepam.Contains(kA));

    // The request carried the date; each zone was acknowledged with its exchange number.
    const Writes w = TakeWrites();
    EXPECT_EQ(w.requests, (std::vector<std::vector<uint16_t>>{{kA.begin(), kA.end()}}));
    const size_t zones = (r.cfg + r.dat + r.block - 1) / r.block;
    ASSERT_EQ(w.acks.size(), zones);
    // The acknowledgement carries the exchange number, counting from 1, in its high byte and wraps
    // at 256. Zone 1 is acknowledged with 0100h and zone 256 with 0.
    for (size_t k = 0; k < zones; ++k) EXPECT_EQ(w.acks[k], static_cast<int>(((k + 1) & 0xFF) << 8));
    EXPECT_EQ(sim_->With([](Sim::State& s) { return s.transfer_reads; }),
              static_cast<int>(zones) * (1 + r.not_ready));

    // Once downloaded it is not asked for again.
    Attempt();
    EXPECT_TRUE(TakeWrites().requests.empty());
    // The files are removed and dl_ rebuilt, so the next relay type starts with no downloaded list
    // and no files.
    std::remove(dir_.file("osc/F1_" + MakeOscillFileName(kA) + ".CFG").c_str());
    std::remove(dir_.file("osc/F1_" + MakeOscillFileName(kA) + ".DAT").c_str());
    dl_ = TOscillDownloader(dir_.file("osc"), &stop_);
  }
}

TEST_F(OscillDownload, LogOfADownload) {
  Relay(2);
  dl_.InitSepamTypes();
  sim_->With([&](Sim::State& s) {
    s.records = {MakeRecord(kA, 150, 201)};
    s.not_ready_reads = 1;
  });
  Attempt();
  const std::string not_ready = " \"кадр запроса\" учтен, но результат в \"зоне ответа\" еще не готов ";
  const std::vector<std::string> want = {
      " start scan sepam for Oscill ",
      " размер файлов конфигурации записей = 150",
      " размер файлов данных записей = 201",
      " количество записей = 1",
      " Сверка со списком скачанных осц ",
      " найдена дата для скачивания 23 1291 3589 7123",
      " Начинаю скачивание осц 23 1291 3589 7123",
      not_ready,
      " Номер передачи  = 1",
      not_ready,
      " Номер передачи  = 2",
      " окончание скачиван осц 23 1291 3589 7123",
      " разбор осциллограммы ",
      " Count_buf_osc = 351 All_buf_data = 351",
      " Занесение в память, что осцил считана 23 1291 3589 7123",
      " Kol_Oscills_= 1",
      " ModBus_dev_Thread[Tek_nom].Oscills_sepam.date= 23 1291 3589 7123",
      " END scan sepam for Oscill ",
  };
  // Log lines are matched exactly and in order. 150 + 201 gives the 351 bytes of the totals line,
  // sent in two zones each preceded by one not-ready read, and dates print as their four words in
  // decimal.
  EXPECT_EQ(Log(), want);
  // kA's words 23, 1291 (5·256+11), 3589 (14·256+5) and 7123 become 230511, 1405 and 07123 in the
  // name.
  EXPECT_EQ(MakeOscillFileName(kA), "230511_140507123");
  EXPECT_TRUE(dir_.Exists("osc/F1_230511_140507123.CFG"));
  EXPECT_TRUE(dir_.Exists("osc/F1_230511_140507123.DAT"));
}

TEST_F(OscillDownload, TheFirstRecordNotDownloadedIsChosen) {
  Relay(2);
  dl_.InitSepamTypes();
  // The second of three was downloaded before.
  sim_->With([&](Sim::State& s) { s.records = {MakeRecord(kB, 40, 60)}; });
  // kB is downloaded alone first, so the downloaded list already holds it when the three records
  // are offered.
  Attempt();
  ASSERT_TRUE(Written(kB));
  const auto list = [](Sim::State& s) { s.records = {MakeRecord(kA, 40, 60), MakeRecord(kB, 40, 60), MakeRecord(kC, 40, 60)}; };
  sim_->With(list);
  // Discards kB's writes, so the next check sees only the new attempt.
  TakeWrites();
  // The first record of the simulator's list not yet held is requested: kA, then kC on the next
  // attempt, passing over the held kB.
  Attempt();
  EXPECT_EQ(TakeWrites().requests, (std::vector<std::vector<uint16_t>>{{kA.begin(), kA.end()}}));
  EXPECT_TRUE(Written(kA));
  Attempt();
  EXPECT_EQ(TakeWrites().requests, (std::vector<std::vector<uint16_t>>{{kC.begin(), kC.end()}}));
  EXPECT_TRUE(Written(kC));
  // All three held: nothing is asked for.
  ClearLogs();
  Attempt();
  EXPECT_TRUE(TakeWrites().requests.empty());
  // With nothing left to fetch, the attempt still ends with the normal END line.
  EXPECT_EQ(Log().back(), " END scan sepam for Oscill ");
  EXPECT_EQ(St().Oscills_sepam.Kol_Oscills_(), 3);
}

TEST_F(OscillDownload, FaultsEndTheAttemptWithoutFiles) {
  const struct {
    const char* name;
    std::function<void(Sim::State&)> script;
    std::string line;  // "" when the attempt ends without a line of its own
    bool counts;       // the failure counts towards giving the record up
  } rows[] = {
      {"announced more than sent",
       [](Sim::State& s) { s.cfg_size = 150 + 100; },
       " Количество байт, принятых от устройства не совпадает с тем, что должно быть ", true},
      {"announced less than sent",
       [](Sim::State& s) { s.data_size = 10; },
       " Количество байт, принятых от устройства не совпадает с тем, что должно быть ", true},
      {"a record appears meanwhile",
       [](Sim::State& s) {
         // After the first acknowledgement the simulator lists kC as a new record. The download of
         // kA is then abandoned, and this is the only row that does not count a failure.
         s.new_record_after_acks = 1;
         s.new_record = MakeRecord(kC, 150, 600);
       },
       " появилась новая запись. выходим ", false},
      {"exchange number repeated",
       [](Sim::State& s) {
         s.alter_zone = [](Sim::Zone& z) {
           if (z.index == 2) z.exchange = 1;
         };
       },
       " Повторяется номер передачи= 1 Выходим ", true},
      {"zone of 250 bytes",
       [](Sim::State& s) {
         s.alter_zone = [](Sim::Zone& z) {
           // 250 is over the 248-byte limit that the log line names.
           if (z.index == 2) z.count = 250;
         };
       },
       " Кол-во байтов в зоне передачи = 250 больше 248. Выходим ", true},
      {"request not taken", [](Sim::State& s) { s.take_requests = false; },
       " ни один \"кадр запроса считывания\" еще не сформулирован. EXIT ", true},
      {"never ready", [](Sim::State& s) { s.not_ready_reads = 52; }, "", true},
      {"date write refused",
       [](Sim::State& s) {
         s.on_request = [](const Sim::Request& q, Sim::State&) {
           // Only function 16 gets an exception, so the date write fails while the reads succeed.
           return q.function == 16 ? Sim::Answer::kException : Sim::Answer::kNormal;
         };
       },
       " Ошибка записи даты в 4 регистра 23 1291 3589 7123", true},
      {"list read fails during the transfer",
       [](Sim::State& s) {
         s.on_request = [](const Sim::Request& q, Sim::State& st) {
           return st.acks == 2 && q.reg == 0x2205 ? Sim::Answer::kException : Sim::Answer::kNormal;
         };
       },
       " Ошибка в ответе от устройства. выходим ", true},
      {"zone read fails",
       [](Sim::State& s) {
         s.on_request = [](const Sim::Request& q, Sim::State& st) {
           // Silence on the 2301h read after the first acknowledgement gives the zone-read failure
           // line.
           return st.acks == 1 && q.reg == 0x2301 ? Sim::Answer::kSilent : Sim::Answer::kNormal;
         };
       },
       " Ошибка при считывании осциллограммы. Выходим ", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Relay(2);
    // Each row gets a fresh downloader, so failures starts at 0. A fault leaves no file and no
    // entry in the downloaded list, and the END line never appears.
    dl_ = TOscillDownloader(dir_.file("osc"), &stop_);
    dl_.InitSepamTypes();
    ClearLogs();
    sim_->With([&](Sim::State& s) {
      s.records = {MakeRecord(kA, 150, 600)};
      r.script(s);
    });
    Attempt();
    EXPECT_FALSE(Written(kA));
    EXPECT_FALSE(dir_.Exists("osc/F1_" + MakeOscillFileName(kA) + ".DAT"));
    EXPECT_FALSE(St().Oscills_sepam.Contains(kA));
    EXPECT_EQ(St().failures, r.counts ? 1 : 0);
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    if (!r.line.empty()) {
      EXPECT_EQ(log.back(), r.line);
    }
    EXPECT_EQ(CountLines(log, " END scan sepam for Oscill "), 0);
  }
}

// A zone may be read 52 times in all: once plus 51 retries. Reads 1..51 not ready with read 52
// ready means the zone is taken. With 52 not-ready reads every read is used; only 51 not-ready
// lines are logged and the attempt ends with no line of its own.
TEST_F(OscillDownload, NotReadyFor51ExtraReads) {
  Relay(1);
  dl_.InitSepamTypes();
  const std::string not_ready = " \"кадр запроса\" учтен, но результат в \"зоне ответа\" еще не готов ";
  // Ready at the 51st extra read: the zone is taken.
  sim_->With([&](Sim::State& s) {
    s.records = {MakeRecord(kA, 10, 10)};
    s.not_ready_reads = 51;
  });
  Attempt();
  EXPECT_TRUE(Written(kA));
  EXPECT_EQ(CountLines(Log(), not_ready), 51);
  // Still not ready after it: the attempt ends silently.
  ClearLogs();
  sim_->With([&](Sim::State& s) {
    s.records = {MakeRecord(kB, 10, 10)};
    s.not_ready_reads = 52;
    // transfer_reads is reset, so the count checked below covers this attempt alone.
    s.transfer_reads = 0;
  });
  Attempt();
  EXPECT_FALSE(Written(kB));
  EXPECT_EQ(sim_->With([](Sim::State& s) { return s.transfer_reads; }), 52);
  EXPECT_EQ(CountLines(Log(), not_ready), 51);
  EXPECT_EQ(Log().back(), not_ready);
}

TEST_F(OscillDownload, FourteenMinutesAtMost) {
  Relay(3);
  dl_.InitSepamTypes();
  // Each acknowledgement takes five minutes: after the third zone the time is up.
  sim_->With([&](Sim::State& s) {
    s.records = {MakeRecord(kA, 500, 1000)};
    s.on_request = [this](const Sim::Request& q, Sim::State&) {
      // clock_ is the fixture's test clock, so time advances only here, five minutes per
      // acknowledgement.
      if (q.function == 6) clock_.AdvanceMs(5 * 60 * 1000);
      return Sim::Answer::kNormal;
    };
  });
  Attempt();
  EXPECT_EQ(TakeWrites().acks.size(), 3u);
  EXPECT_FALSE(Written(kA));
  // 3·248 = 744 bytes of the 1500 have arrived. The totals line is logged once even though the
  // transfer is cut short.
  EXPECT_EQ(CountLines(Log(), " Count_buf_osc = 744 All_buf_data = 1500"), 1);
}

TEST_F(OscillDownload, ARecordThatKeepsFailingIsGivenUp) {
  Relay(2);
  dl_.InitSepamTypes();
  sim_->With([&](Sim::State& s) {
    s.records = {MakeRecord(kA, 20, 30), MakeRecord(kB, 20, 30)};
    s.on_request = [](const Sim::Request& q, Sim::State& st) {
      // The newest record's request is never taken.
      if (q.function == 16) st.take_requests = q.values[0] != kA[0] || q.values[1] != kA[1];
      return Sim::Answer::kNormal;
    };
  });
  // Each of the three attempts asks for kA and fails. After the third, kA is put in the downloaded
  // list although no file exists, and both the thread log and the service log name it as given up.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Attempt();
    EXPECT_EQ(TakeWrites().requests, (std::vector<std::vector<uint16_t>>{{kA.begin(), kA.end()}})) << attempt;
  }
  EXPECT_TRUE(St().Oscills_sepam.Contains(kA));
  EXPECT_FALSE(Written(kA));
  EXPECT_EQ(CountLines(Log(), " Осциллограмма F1_230511_140507123 пропущена: 3 неудачные попытки скачивания"), 1);
  EXPECT_NE(ServiceLog().find("Опрос устройств: устройство F1: осциллограмма F1_230511_140507123 пропущена: "
                              "3 неудачные попытки скачивания"),
            std::string::npos)
      << ServiceLog();
  // The next one follows.
  Attempt();
  EXPECT_EQ(TakeWrites().requests, (std::vector<std::vector<uint16_t>>{{kB.begin(), kB.end()}}));
  EXPECT_TRUE(Written(kB));
}

TEST_F(OscillDownload, FailuresCountPerRecordInARow) {
  Relay(2);
  dl_.InitSepamTypes();
  sim_->With([&](Sim::State& s) {
    s.records = {MakeRecord(kA, 20, 30)};
    s.take_requests = false;
  });
  Attempt();
  Attempt();
  // failures counts attempts on one record in a row.
  EXPECT_EQ(St().failures, 2);
  // A new record in between is another record: its count starts again.
  sim_->With([&](Sim::State& s) { s.records.insert(s.records.begin(), MakeRecord(kB, 20, 30)); });
  Attempt();
  EXPECT_EQ(St().failures, 1);
  // kB now comes first in the list, so it is the record tried. failing holds the date the count
  // belongs to, and the count restarts at 1.
  EXPECT_EQ(St().failing, kB);
  sim_->With([&](Sim::State& s) { s.take_requests = true; });
  Attempt();
  EXPECT_TRUE(Written(kB));
  // A successful download clears the count.
  EXPECT_EQ(St().failures, 0);
}

TEST_F(OscillDownload, ARecordAbove591000BytesIsGivenUp) {
  Relay(4);
  dl_.InitSepamTypes();
  sim_->With([&](Sim::State& s) {
    s.records = {MakeRecord(kA, 1000, 10), MakeRecord(kB, 1000, 10)};
    s.data_size = 590001;  // 591001 bytes in all
  });
  Attempt();
  // The size is checked before any request. kA is passed over without a date write and put in the
  // downloaded list, so the next attempt moves on to kB; 590000 + 1000 is exactly 591000.
  EXPECT_TRUE(TakeWrites().requests.empty());
  EXPECT_TRUE(St().Oscills_sepam.Contains(kA));
  EXPECT_NE(ServiceLog().find("осциллограмма F1_230511_140507123 пропущена: размер 591001 байт больше 591000"),
            std::string::npos)
      << ServiceLog();
  // 591000 in all is still taken.
  sim_->With([&](Sim::State& s) { s.data_size = 590000; });
  Attempt();
  EXPECT_EQ(TakeWrites().requests, (std::vector<std::vector<uint16_t>>{{kB.begin(), kB.end()}}));
}

TEST_F(OscillDownload, NothingToAskFor) {
  const struct {
    const char* name;
    int type;
    std::function<void(Sim::State&)> script;
    std::string last;
  } rows[] = {
      {"no records", 2, [](Sim::State&) {}, " В сепаме нет осциллограмм "},
      {"list unanswered", 5,
       [](Sim::State& s) { s.on_request = [](const Sim::Request&, Sim::State&) { return Sim::Answer::kSilent; }; },
       " Error in answer of device / EXIT "},
      {"list refused", 6,
       [](Sim::State& s) { s.on_request = [](const Sim::Request&, Sim::State&) { return Sim::Answer::kException; }; },
       " Error in answer of device / EXIT "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Relay(r.type);
    dl_.InitSepamTypes();
    ClearLogs();
    sim_->With(r.script);
    Attempt();
    EXPECT_TRUE(TakeWrites().requests.empty());
    // The thread log's last line names why nothing was requested: no records, or a list read that
    // got silence or an exception.
    EXPECT_EQ(Log().back(), r.last);
  }
  // A device of type 0 is not asked at all.
  Relay(1);
  dev_.Type_device = 0;
  ClearLogs();
  Attempt();
  // The journal records every request the simulator received, so an empty journal means not even
  // the list was read.
  EXPECT_TRUE(sim_->Journal().empty());
  EXPECT_EQ(Log(), (std::vector<std::string>{" start scan sepam for Oscill ", " typ_dev<=0 / EXIT "}));
}

TEST_F(OscillDownload, CountIsBoundedByTheZone) {
  // Type 6 lists 7 dates; a count of 30 does not make stale words into dates.
  Relay(6);
  dl_.InitSepamTypes();
  std::vector<Sim::Record> recs;
  for (uint16_t i = 1; i <= 7; ++i) recs.push_back(MakeRecord({20, static_cast<uint16_t>(1 << 8 | i), 0, 0}, 10, 12));
  sim_->With([&](Sim::State& s) { s.records = recs; });
  // Seven attempts fetch the seven listed records one at a time.
  for (int i = 1; i <= 7; ++i) Attempt();
  EXPECT_EQ(TakeWrites().requests.size(), 7u);
  sim_->With([&](Sim::State& s) { s.count = 30; });
  Attempt();
  EXPECT_TRUE(TakeWrites().requests.empty());
  // Kol_Oscills_ stays at 7, so no date from beyond the listed ones entered the downloaded list.
  EXPECT_EQ(St().Oscills_sepam.Kol_Oscills_(), 7);
}

TEST_F(OscillDownload, ReplacementsInTheConfigurationFile) {
  Relay(2);
  dl_.InitSepamTypes();
  ::mkdir(dir_.file("param").c_str(), 0755);
  // Each line gives a text and its replacement separated by ';'. The spaces around "1999" and
  // "2013" are trimmed, as the log shows.
  dir_.Write("param/F1.cfg",
             "REL670;RELAY\r\n"
             "  1999;  2013\r\n"
             "IA,A\r\n"
             "\xDF\xF7\xE5\xE9\xEA\xE0;\xCF\xD1 1\r\n");
  Load();
  // A configuration size of 0 is asked for, then the text is set by hand so it holds each text to
  // be replaced.
  Sim::Record rec = MakeRecord(kA, 0, 40);
  rec.cfg = "F1,REL670,1999\r\n1,IA,A,,A\r\n2,IA,A,,A\r\nREL670,\xDF\xF7\xE5\xE9\xEA\xE0\r\n";
  sim_->With([&](Sim::State& s) { s.records = {rec}; });
  Attempt();
  // The first occurrence of each, in order; the line without ';' becomes "0".
  EXPECT_EQ(FileOf(kA, ".CFG"), "F1,RELAY,2013\r\n1,0,,A\r\n2,IA,A,,A\r\nREL670,\xCF\xD1 1\r\n");
  EXPECT_EQ(FileOf(kA, ".DAT"), rec.dat);
  const std::vector<std::string> log = Log();
  // The first seven log lines come from Load: a header, the device, one line per pair and an end
  // line.
  const std::vector<std::string> load(log.begin(), log.begin() + 7);
  EXPECT_EQ(load, (std::vector<std::string>{" Start Load cgf SEPAMS ", " Считана для F1", "REL670=>RELAY", "1999=>2013",
                                            "IA,A=>0", "Ячейка=>ПС 1", " END Load cgf SEPAMS "}));
  EXPECT_EQ(CountLines(log, " Заменен REL670 на RELAY"), 1);
  EXPECT_EQ(CountLines(log, " Заменен 1999 на 2013"), 1);
  EXPECT_EQ(CountLines(log, " Заменен IA,A на 0"), 1);
  EXPECT_EQ(CountLines(log, " Заменен Ячейка на ПС 1"), 1);
}

TEST_F(OscillDownload, ReplacementFileMissingOrUnreadable) {
  Relay(2);
  dl_.InitSepamTypes();
  Load();
  EXPECT_EQ(Log()[1], " не найден файл" + dir_.file("param/F1.cfg"));
  // A replacement file that cannot be read: logged, and records go on without replacements.
  ClearLogs();
  ::mkdir(dir_.file("param").c_str(), 0755);
  ::mkdir(dir_.file("param/F1.cfg").c_str(), 0755);
  Load();
  EXPECT_EQ(Log()[1], " не удалось прочитать файл " + dir_.file("param/F1.cfg") + ", замены не выполняются ");
  EXPECT_NE(ServiceLog().find("Опрос устройств: устройство F1: файл замен " + dir_.file("param/F1.cfg") +
                              " не прочитан: осциллограммы скачиваются без замен"),
            std::string::npos);
  const Sim::Record rec = MakeRecord(kA, 60, 40);
  sim_->With([&](Sim::State& s) { s.records = {rec}; });
  Attempt();
  // Without replacements the configuration arrives unchanged.
  EXPECT_EQ(FileOf(kA, ".CFG"), rec.cfg);
}

TEST_F(OscillDownload, MissingFolderWritesNothingAndTriesAgain) {
  Relay(5);
  dl_ = TOscillDownloader(dir_.file("no/such"), &stop_);
  dl_.InitSepamTypes();
  sim_->With([&](Sim::State& s) { s.records = {MakeRecord(kA, 30, 30)}; });
  Attempt();
  Attempt();
  EXPECT_EQ(CountLines(Log(), " ошибка в Download_oscill_sepam "), 2);
  EXPECT_FALSE(St().Oscills_sepam.Contains(kA));
  // A folder that cannot take the files is not counted against the record. The record is neither
  // given up nor put in the list, so each attempt asks for it again.
  EXPECT_EQ(St().failures, 0);
  EXPECT_EQ(TakeWrites().requests.size(), 2u);  // asked for again
  // One line in "log_service.txt" for it.
  const std::string svc = ServiceLog();
  const std::string line = "файл осциллограммы " + dir_.file("no/such/F1_230511_140507123.DAT") + " не записан";
  EXPECT_NE(svc.find(line), std::string::npos) << svc;
  // find and rfind agree, so the service log got this line once although the write failed twice.
  EXPECT_EQ(svc.find(line), svc.rfind(line));
  // Once the folder is there the record arrives.
  ::mkdir(dir_.file("no").c_str(), 0755);
  ::mkdir(dir_.file("no/such").c_str(), 0755);
  Attempt();
  EXPECT_TRUE(dir_.Exists("no/such/F1_230511_140507123.CFG"));
  EXPECT_TRUE(St().Oscills_sepam.Contains(kA));
}

TEST_F(OscillDownload, UnsafeDeviceNameIsRefused) {
  Relay(2);
  dl_.InitSepamTypes();
  // Seen from the osc folder, "../F1" would put the files directly in dir_, which is where the
  // last check looks. The name is refused at Load, and Attempt then sends nothing.
  dev_.Name = "../F1";
  sim_->With([&](Sim::State& s) { s.records = {MakeRecord(kA, 30, 30)}; });
  Load();
  EXPECT_NE(ServiceLog().find("Опрос устройств: устройство ../F1: имя не годится для имени файла"), std::string::npos)
      << ServiceLog();
  Attempt();
  EXPECT_TRUE(sim_->Journal().empty());
  EXPECT_FALSE(dir_.Exists("F1_230511_140507123.CFG"));
}

TEST_F(OscillDownload, TheStopEndsATransfer) {
  Relay(2);
  dl_.InitSepamTypes();
  sim_->With([&](Sim::State& s) {
    s.records = {MakeRecord(kA, 100, 100000)};
    s.on_request = [this](const Sim::Request&, Sim::State& st) {
      // The stop is requested from inside the simulator once three acknowledgements are counted.
      // No fourth zone follows, and the attempt leaves no file, no failure and the stop line last.
      if (st.acks == 3) stop_.request();
      return Sim::Answer::kNormal;
    };
  });
  Attempt();
  EXPECT_EQ(TakeWrites().acks.size(), 3u);
  EXPECT_FALSE(Written(kA));
  EXPECT_FALSE(St().Oscills_sepam.Contains(kA));
  EXPECT_EQ(St().failures, 0);
  EXPECT_EQ(Log().back(), " остановка опроса. Выходим ");
}

// The whole path: "Modbus.cfg" with a relay that downloads records, the polling started by
// the facade, the record written into the folder of the file; a stop in the middle of a
// long transfer returns at once and leaves no file.
class OscillThroughPolling : public test::TagTableTest {
 protected:
  void WriteCfg(int port, const std::string& folder) {
    test::ModbusCfgBuilder b;
    TModBus_dev d = test::RelayDevice("БЗП", 2, 5);
    d.Port = "127.0.0.1";
    d.PortTCP = port;
    d.Download_oscill = true;
    b.cfg.Modbus_devs_arr.push_back(d);
    b.cfg.Modbus_dev_phones_arr.emplace_back();
    b.cfg.Kol_Modbus_devs = 1;
    // The folder is given as it appears in the file. "records\\" ends in a backslash and still
    // works, while a folder with a drive letter turns downloads off, as the next test shows.
    b.cfg.Oscill_folder = folder;
    b.WriteTo(dir_.file("Modbus.cfg"));
  }
};

TEST_F(OscillThroughPolling, RecordsArriveAndTheStopCutsATransferShort) {
  Load();
  ::mkdir(dir_.file("records").c_str(), 0755);
  Sim sim(5, 2);
  const Sim::Record small = MakeRecord(kA, 41, 77);
  sim.With([&](Sim::State& s) {
    s.records = {small};
    // The relay clock starts at a fixed value, so the later check shows polling overwrote it with
    // the test clock's time.
    s.clock = {0, 0, 0, 1, 1, 1, 2000};
  });
  WriteCfg(sim.port(), "records\\");
  // The relay clock is expected to read 20, 30, 12, 7, 15, 6, 2024: seconds, minutes and hours
  // first, the year last.
  clock_.Set(EncodeDateTime(2024, 6, 15, 12, 30, 20));

  host::Facades facades;
  auto polling = MakeModbusPollingFacade();
  facades.modbus = MakeModbusFacade(polling);
  test::RunningLoopOf<platform::Loop> main;
  host::TTamrel_convertor module(facades, main.loop);
  ASSERT_EQ(facades.modbus->ReadPollingConfig(), 1);
  facades.modbus->BindDeviceTags();
  // Service_ready is a shared core flag. It is set before StartPolling and cleared at the end so
  // later tests start with it off.
  Core().Service_ready = true;
  EXPECT_EQ(facades.modbus->StartPolling(), "");
  const std::string cfg_file = "records/БЗП_" + MakeOscillFileName(kA) + ".CFG";
  // Polling runs on its own threads, so the test waits up to 20 s for the file to appear.
  ASSERT_TRUE(test::WaitFor([&] { return dir_.Exists(cfg_file); }, std::chrono::seconds(20)));
  EXPECT_EQ(dir_.Read(cfg_file), small.cfg);
  EXPECT_EQ(dir_.Read("records/БЗП_" + MakeOscillFileName(kA) + ".DAT"), small.dat);
  // The relay's clock was set as well.
  EXPECT_EQ(sim.With([](Sim::State& s) { return s.clock; }), (std::array<uint16_t, 7>{20, 30, 12, 7, 15, 6, 2024}));

  // A new long record: stop in the middle of its transfer.
  sim.With([&](Sim::State& s) { s.records.insert(s.records.begin(), MakeRecord(kB, 100, 200000)); });
  // Four acknowledgements show the transfer of 100 + 200000 bytes is under way and far from done.
  ASSERT_TRUE(test::WaitFor([&] { return sim.With([](Sim::State& s) { return s.acks; }) >= 4; },
                            std::chrono::seconds(20)));
  const auto t0 = std::chrono::steady_clock::now();
  // StopPolling must return within 2 s even mid-transfer. No acknowledgement may follow in the
  // next 200 ms, and neither file of kB may exist.
  facades.modbus->StopPolling();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  const int acks = sim.With([](Sim::State& s) { return s.acks; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sim.With([](Sim::State& s) { return s.acks; }), acks);
  EXPECT_FALSE(dir_.Exists("records/БЗП_" + MakeOscillFileName(kB) + ".CFG"));
  EXPECT_FALSE(dir_.Exists("records/БЗП_" + MakeOscillFileName(kB) + ".DAT"));
  Core().Service_ready = false;
}

TEST_F(OscillThroughPolling, AFolderWithADriveLetterKeepsDownloadsOff) {
  Load();
  Sim sim(5, 2);
  sim.With([&](Sim::State& s) { s.records = {MakeRecord(kA, 41, 77)}; });
  WriteCfg(sim.port(), "C:\\Oscill");
  TModbusCfg cfg;
  LoadModbusCfg(dir_.file("Modbus.cfg"), cfg);
  // Building the factory reads the folder and logs once that downloads are off. The relay
  // functions then never reach the relay, so the journal stays empty.
  const TRelayFunctionsFactory make = MakeRelayFunctionsFactory(cfg);
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("log_service.txt"))
                .find("Опрос устройств: осциллограммы не скачиваются: папка \"C:\\Oscill\" с буквой диска недоступна"),
            std::string::npos);
  platform::StopSignal stop;
  test::SimLine line(sim.port(), stop);
  TMbMaster m(line);
  std::unique_ptr<IPollRelayFunctions> relay = make(cfg.Modbus_devs_arr, stop);
  relay->InitSepamTypes();
  relay->LoadSepamCfg(TPollLog(1));
  relay->Download_oscill_sepam(m, cfg.Modbus_devs_arr[1], TPollLog(1));
  EXPECT_TRUE(sim.Journal().empty());
}

}  // namespace
}  // namespace tamrel
