/*
 * Turns a command on a tag into a device write and runs it through a per-line queue. Build checks
 * the command against the tag's binding and fills the write. QueueWriteTU makes the write current
 * for its device's line or appends it to waiting_. Polling threads read Current, perform the write
 * and call ClearCurrent; NextWriteTU on the timer promotes waiting writes for lines that have no
 * current one. All queue state sits under mu_, while wait_mu_, wait_cv_ and the wait generation
 * only wake idle lines. Bit commands on one register share a shadow word.
 */
#include "modbus/mb_write_queue.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/numfmt.h"
#include "core/tag.h"

namespace tamrel {

namespace {

constexpr const char* kLogFile = "log_service.txt";

// A command goes as the tag's command string when it has one for that value.
bool SentAsText(const TDeviceTagBinding& b, double v) {
  // Example: with an "on" string set, the value 5 goes as text; with "off" empty, the value 0 goes
  // as a number.
  return (!b.on.empty() && v != 0) || (!b.off.empty() && v == 0);
}

}  // namespace

void TDeviceWriteQueue::Bind(TDeviceBindings bindings, std::vector<std::string> device_names) {
  std::lock_guard lk(mu_);
  binds_ = std::move(bindings);
  device_names_ = std::move(device_names);
}

void TDeviceWriteQueue::Refuse(int n, const std::string& value, const std::string& reason) const {
  CoreContext& c = Core();
  // An unknown tag is logged with device and register 0.
  const int dev = c.ValidTag(n) ? c.Tx_arr[n].ModBus_dev_Nomer.load() : 0;
  const int reg = c.ValidTag(n) ? c.Tx_arr[n].ModBus_Nomer_REG.load() : 0;
  LogLine(n, dev, reg, value, reason);
}

void TDeviceWriteQueue::LogFailed(const TBuferWrite& w, const std::string& reason) const {
  LogLine(w.tag, w.Nomer_dev_WRITE, w.NOMER_REG_WRITE, FormatNumber(w.VALUE_TO_WRITE), reason);
}

void TDeviceWriteQueue::LogLine(int n, int dev, int reg, const std::string& value,
                                const std::string& reason) const {
  CoreContext& c = Core();
  const std::string tag = c.ValidTag(n) ? c.Tx_arr[n].perem : std::to_string(n);
  std::string device = "-";
  {
    std::lock_guard lk(mu_);
    // Device names are looked up by device number; a number of 0 or past the list gives "-".
    if (dev > 0 && static_cast<size_t>(dev) < device_names_.size()) device = device_names_[static_cast<size_t>(dev)];
  }
  Write_log("Команда устройству не выполнена: тэг " + tag + ", устройство " + device + ", регистр " +
                std::to_string(reg) + ", значение " + value + ": " + reason,
            kLogFile);
}

// Called under the lock.
std::string TDeviceWriteQueue::Build(int n, const std::string& value, TBuferWrite& w, double& v) {
  // The checks run in order: stopped, unbound, not a number, then a rejected command string. The
  // first one that fails gives the reason.
  if (stopped_) return "опрос устройств остановлен";
  if (n < 1 || static_cast<size_t>(n) >= binds_.size() || binds_[static_cast<size_t>(n)].dev == 0)
    return "тэг не привязан к устройству";
  const TDeviceTagBinding& b = binds_[static_cast<size_t>(n)];
  // Only the exact texts "True" and "False" are read as booleans; anything else must parse as a
  // number.
  if (value == "True") v = 1;
  else if (value == "False") v = 0;
  else if (!ParseNumber(value, v)) return "значение не число";
  if (b.bad_command_text) return "строка команды тэга отклонена при загрузке";

  w = TBuferWrite{};
  w.tag = n;
  w.Nomer_dev_WRITE = b.dev;
  w.Type_REG_WRITE = b.type_reg;
  w.NOMER_REG_WRITE = b.reg;
  w.nomer_Group_of_REG = b.group;
  w.Type_REG_4XXXX_WRITE = b.type4;
  w.VALUE_TO_WRITE = v;
  w.Rasp_Word_r = b.word_order;
  w.Data_for_On_WRITE_buff = b.on;
  w.Data_for_Off_WRITE_buff = b.off;

  if (b.type_reg == 5) {
    // Bit 0 stands for bit 1. Bits run 1..16 from the most significant end, as the mask in
    // QueueWriteTU shows.
    const int bit = b.bit == 0 ? 1 : b.bit;
    if (bit < 1 || bit > 16) return "номер бита " + std::to_string(b.bit) + " вне 1..16";
    w.Type_REG_WRITE = 4;
    w.Type_REG_4XXXX_WRITE = 0;
    w.bit_write = true;
    return {};
  }
  // Commands sent as text skip the range checks below.
  if (SentAsText(b, v)) return {};
  std::vector<uint16_t> words;
  switch (b.type_reg) {
    case 0:
      if (v != 0 && v != 1) return "значение вне 0..1 для катушки";
      return {};
    case 3:
    case 4:
      if (ValueTypeWidth(b.type4) == 0) return "тип значения " + std::to_string(b.type4) + " не записывается";
      // The words are built only to check the range, and are not kept.
      if (!MbValueWords(b.type4, b.word_order, v, words))
        return "значение вне диапазона типа " + std::to_string(b.type4);
      return {};
    default:
      return "тип регистра " + std::to_string(b.type_reg) + " не записывается";
  }
}

void TDeviceWriteQueue::QueueWriteTU(int n, const std::string& value) {
  std::string reason;
  bool became_current = false;
  {
    std::lock_guard lk(mu_);
    TBuferWrite w;
    double v = 0;
    reason = Build(n, value, w, v);
    const int line = reason.empty() ? LineOf(w.Nomer_dev_WRITE) : 0;
    // A full queue refuses the command only when its line already has a current write, because
    // otherwise the write would become current at once.
    if (reason.empty() && CurrentOf(line) && waiting_.size() >= kMaxWaiting)
      reason = "очередь команд полна";
    if (reason.empty()) {
      w.id = next_id_++;
      if (w.bit_write) {
        // Every bit command on a register starts from that register's one shadow word.
        const TDeviceTagBinding& b = binds_[static_cast<size_t>(n)];
        Tx2& t = Core().Tx_arr[n];
        auto [it, fresh] = shadows_.try_emplace(RegKey{b.dev, b.reg});
        Shadow& s = it->second;
        // The shadow word is seeded from the tag's value only if neither a command nor ReadWord
        // has created it before.
        if (fresh) s.word = static_cast<uint16_t>(t.Val_uint16.load());
        // Example: bit 1 gives mask 0x8000 and bit 16 gives 0x0001.
        const uint16_t mask = static_cast<uint16_t>(1u << (16 - (b.bit == 0 ? 1 : b.bit)));
        s.word = v != 0 ? (s.word | mask) : (s.word & ~mask);
        ++s.pending;
        // The tag shows the new word at once, before the device is written.
        t.Val_uint16 = s.word;
        // Without both command strings, the whole shadow word is written as the value.
        if (b.on.empty() || b.off.empty()) w.VALUE_TO_WRITE = s.word;
      }
      // Commands keep their order: one that finds writes of its line still waiting goes
      // behind them.
      waiting_.push_back(std::move(w));
      // Only this line is promoted, and only if it had no current write, so the new command cannot
      // overtake ones already waiting.
      became_current = !CurrentOf(line) && Promote(line);
    }
  }
  // The wake and the refusal run after mu_ is released. LogLine takes mu_ itself, and wait_mu_
  // must never be taken while mu_ is held.
  if (became_current) Wake();
  if (!reason.empty()) Refuse(n, value, reason);
}

int TDeviceWriteQueue::LineOf(int dev) const {
  return dev > 0 && static_cast<size_t>(dev) < line_of_dev_.size() ? line_of_dev_[static_cast<size_t>(dev)] : 0;
}

// The current write of a line: the oldest, should the lines of devices have been named after
// two writes became current on line 0.
const TCurWriteTU* TDeviceWriteQueue::CurrentOf(int line) const {
  for (const TCurWriteTU& c : current_)
    if (LineOf(c.Nomer_dev_WRITE) == line) return &c;
  return nullptr;
}

bool TDeviceWriteQueue::Promote(int line) {
  bool any = false;
  std::vector<int> passed;  // lines whose first waiting write was looked at
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const int l = LineOf(it->Nomer_dev_WRITE);
    // When a line is given, other lines are skipped. Only the first waiting write of each line is
    // looked at, which keeps order within a line.
    if ((line >= 0 && l != line) || std::find(passed.begin(), passed.end(), l) != passed.end()) {
      ++it;
      continue;
    }
    passed.push_back(l);
    if (CurrentOf(l)) {
      // With a line given, its first waiting write stays behind the current one and the scan
      // stops.
      if (line >= 0) break;
      ++it;
      continue;
    }
    TCurWriteTU& c = current_.emplace_back();
    static_cast<TBuferWrite&>(c) = *it;
    // The single-precision words are computed once, at promotion.
    c.float_words = FloatWordsOf(it->VALUE_TO_WRITE);
    it = waiting_.erase(it);
    any = true;
    if (line >= 0) break;
  }
  return any;
}

// Called under the lock: a bit write no longer holds its register's shadow word.
void TDeviceWriteQueue::Release(const TBuferWrite& w) {
  if (!w.bit_write) return;
  auto it = shadows_.find(RegKey{w.Nomer_dev_WRITE, w.NOMER_REG_WRITE});
  // Pending never drops below 0, so a release that comes after Stop does nothing.
  if (it != shadows_.end() && it->second.pending > 0) --it->second.pending;
}

void TDeviceWriteQueue::NextWriteTU(bool service_ready) {
  if (!service_ready) return;
  bool any;
  {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) return;
    any = Promote(-1);
  }
  if (any) Wake();
}

void TDeviceWriteQueue::WaitForWrite(int64_t ms, const std::function<bool()>& done) {
  std::unique_lock lk(wait_mu_);
  // The generation is taken under wait_mu_, so a Wake after this point ends the wait even when
  // done() stays false.
  const uint64_t gen = wait_gen_;
  wait_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return wait_gen_ != gen || done(); });
}

void TDeviceWriteQueue::Wake() {
  {
    std::lock_guard lk(wait_mu_);
    ++wait_gen_;
  }
  wait_cv_.notify_all();
}

void TDeviceWriteQueue::AssignLine(int line, const std::vector<int>& devices) {
  std::lock_guard lk(mu_);
  for (int dev : devices) {
    if (dev <= 0) continue;
    if (static_cast<size_t>(dev) >= line_of_dev_.size()) line_of_dev_.resize(static_cast<size_t>(dev) + 1, 0);
    line_of_dev_[static_cast<size_t>(dev)] = line;
  }
}

std::optional<TCurWriteTU> TDeviceWriteQueue::Current(int line) const {
  std::lock_guard lk(mu_);
  const TCurWriteTU* c = CurrentOf(line);
  if (!c) return std::nullopt;
  // A copy is returned, so the caller keeps it after the lock is released.
  return *c;
}

int TDeviceWriteQueue::CurrentDevice(int line) const {
  std::lock_guard lk(mu_);
  const TCurWriteTU* c = CurrentOf(line);
  return c ? c->Nomer_dev_WRITE : 0;
}

void TDeviceWriteQueue::ClearCurrent(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = current_.begin(); it != current_.end(); ++it) {
    if (it->id != id) continue;
    // An id that is no longer current, for example after Stop, is ignored.
    Release(*it);
    current_.erase(it);
    return;
  }
}

void TDeviceWriteQueue::ReadWord(int dev, int reg, uint16_t word) {
  std::lock_guard lk(mu_);
  Shadow& s = shadows_[RegKey{dev, reg}];
  // While bit commands are pending, words read from the device are ignored so they cannot undo the
  // local changes; a missing entry is created.
  if (s.pending == 0) s.word = word;
}

void TDeviceWriteQueue::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  current_.clear();
  waiting_.clear();
  // Shadow words are kept with no pending writes; stopped_ is not reset here, so later commands
  // stay refused.
  for (auto& [key, s] : shadows_) s.pending = 0;
}

size_t TDeviceWriteQueue::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

}  // namespace tamrel
