/*
 * Implements the tag store: the per-thread deadline shared by tag-lock waits, the recursive and
 * force-releasable tag lock, guarded copies of a tag's run-time state, the record table, the name
 * index and the process-wide core context. Tx2::EnterSectionTx waits until TagLockDeadline(), so
 * an open TagLockWaitScope caps every tag-lock wait of one step. The project-file reader fills
 * Tx_arr, then EndLoad sets Kol_tx and builds the index; until then, and after Reset, the lookups
 * scan the table.
 */
#include "core/tag.h"

#include <algorithm>
#include <memory>

namespace tamrel {

// ---- bounded waits ----

namespace {
thread_local bool t_has_deadline = false;
thread_local std::chrono::steady_clock::time_point t_deadline;
}  // namespace

// Keeps the sooner deadline: an outer scope opened at t0 ends at t0+2000; an inner scope opened at
// t0+500 computes t0+2500 and keeps t0+2000.
TagLockWaitScope::TagLockWaitScope() : saved_(t_deadline), had_(t_has_deadline) {
  const auto mine = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTagLockWaitMs);
  if (!t_has_deadline || mine < t_deadline) t_deadline = mine;
  t_has_deadline = true;
}

TagLockWaitScope::~TagLockWaitScope() {
  // Restores the outer scope's deadline; with no outer scope the thread is back to unbounded-scope
  // mode.
  t_deadline = saved_;
  t_has_deadline = had_;
}

std::chrono::steady_clock::time_point TagLockDeadline() {
  const auto mine = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTagLockWaitMs);
  // Outside any scope the wait gets the full kTagLockWaitMs from now; inside one it gets what
  // remains of the scope, never more.
  return t_has_deadline && t_deadline < mine ? t_deadline : mine;
}

// ---- TSectionTx ----

bool TSectionTx::EnterUntil(std::chrono::steady_clock::time_point deadline) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(m_);
  // The holding thread enters again without waiting; depth counts its levels. A lock taken for a
  // request has the empty owner id, which matches no thread.
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  // Woken by the notify in Leave or ForceRelease; on timeout nothing has changed.
  if (!cv_.wait_until(lk, deadline, [&] { return depth_ == 0; })) return false;
  owner_ = me;
  depth_ = 1;
  return true;
}

bool TSectionTx::EnterForRequestUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(m_);
  if (!cv_.wait_until(lk, deadline, [&] { return depth_ == 0; })) return false;
  // With no owning thread, every Leave returns at its owner check, so only ForceRelease frees this
  // hold.
  owner_ = std::thread::id{};  // the id of no thread
  depth_ = 1;
  return true;
}

bool TSectionTx::TryEnter() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lk(m_);
  // Never waits: fails only when another thread holds the lock.
  if (depth_ > 0 && owner_ != me) return false;
  if (depth_ == 0) owner_ = me;
  ++depth_;
  return true;
}

void TSectionTx::Leave() {
  const auto me = std::this_thread::get_id();
  bool freed = false;
  {
    std::lock_guard<std::mutex> lk(m_);
    // After a ForceRelease the old holder finds depth 0 or a new owner, so its late Leave changes
    // nothing.
    if (depth_ == 0 || owner_ != me) return;  // not ours (free, or forced away): harmless
    if (--depth_ == 0) {
      owner_ = std::thread::id{};
      freed = true;
    }
  }
  // Waiters are woken only when the last level is released, and after the mutex is dropped.
  if (freed) cv_.notify_all();
}

void TSectionTx::ForceRelease() {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (depth_ == 0) return;
    // All levels are dropped at once, however deep the holder had entered.
    depth_ = 0;
    owner_ = std::thread::id{};
  }
  cv_.notify_all();
}

bool TSectionTx::Held() const {
  std::lock_guard<std::mutex> lk(m_);
  return depth_ > 0;
}

bool TSectionTx::HeldByMe() const {
  std::lock_guard<std::mutex> lk(m_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

// ---- TagGuard / Tx2 ----

TagGuard::TagGuard(const Tx2& tag) : tag_(&tag), lk_(tag.state_mu_) {}

// Every field is copied under one guard, so the snapshot never mixes two updates.
TagSnapshot Tx2::Snapshot() const {
  TagGuard g(*this);
  TagSnapshot s;
  s.Need_kvitir = Need_kvitir(g);
  s.Text = Text(g);
  s.AsFloat = AsFloat(g);
  s.Last_value_in_Aperture = Last_value_in_Aperture(g);
  s.First_changed_Aperture = First_changed_Aperture(g);
  s.First_changed_for_kvitir = First_changed_for_kvitir(g);
  s.Quality = Quality(g);
  s.olv_value_good_qality = olv_value_good_qality(g);
  s.Block_val = Block_val(g);
  s.Block_Quality = Block_Quality(g);
  s.Value_Blocked = Value_Blocked(g);
  s.Quality_Blocked = Quality_Blocked(g);
  s.Last_good_value_d = Last_good_value_d(g);
  s.is_set_val = is_set_val(g);
  s.drebezg = drebezg(g);
  s.Server_timestamp1 = Server_timestamp1(g);
  s.Source_timestamp1 = Source_timestamp1(g);
  s.Do_not_write_this_timestamp_to_arch_chg = Do_not_write_this_timestamp_to_arch_chg(g);
  s.color_of_out_or_range = color_of_out_or_range(g);
  s.First_changed_for_arhiv_by_change = First_changed_for_arhiv_by_change(g);
  s.Last_time_arhiv_by_change = Last_time_arhiv_by_change(g);
  return s;
}

TagValue Tx2::Value() const {
  TagGuard g(*this);
  TagValue v;
  v.Text = Text(g);
  v.AsFloat = AsFloat(g);
  v.Quality = Quality(g);
  v.Source_timestamp1 = Source_timestamp1(g);
  v.Server_timestamp1 = Server_timestamp1(g);
  return v;
}

std::string Tx2::TextNow() const {
  TagGuard g(*this);
  return Text(g);
}

void Tx2::StampSectionTx() {
  const int64_t mono = MonoMs();
  section_tx.Stamp(mono);
  last_time_enter_to_section_tx.store(Now(), std::memory_order_release);
}

bool Tx2::EnterSectionTx() {
  // On timeout the mark and the stamps stay as they were; they are set only after the lock is
  // taken.
  if (!section_tx.EnterUntil(TagLockDeadline())) return false;
  section_tx_is_entered.store(true, std::memory_order_relaxed);
  StampSectionTx();
  return true;
}

void Tx2::ForceReleaseSectionTx() {
  section_tx_is_entered.store(false, std::memory_order_relaxed);
  section_tx.ForceRelease();
}

void Tx2::LeaveSectionTx() {
  section_tx_is_entered.store(false, std::memory_order_relaxed);
  section_tx.Leave();
}

// When the lock was never stamped, EnteredMonoMs is 0 and the age is the whole MonoMs value.
int64_t Tx2::SectionTxAgeMs() const { return MonoMs() - section_tx.EnteredMonoMs(); }

// ---- tables ----

TxTable::TxTable() : tags_(std::make_unique<Tx2[]>(static_cast<size_t>(size()))) {}

void TxTable::Clear(int upto) {
  // Slots are destroyed and rebuilt in place because Tx2 can be neither copied nor assigned; slot
  // 0 is included.
  upto = std::clamp(upto, 0, kMaxTags);
  for (int i = 0; i <= upto; ++i) {
    Tx2* p = &tags_[static_cast<size_t>(i)];
    std::destroy_at(p);
    std::construct_at(p);
  }
}

// ---- name index ----
// Open addressing over the distinct names; each slot keeps the lowest number of its name and
// the numbers of one name are chained in ascending order. Names are compared in the table.

struct NameIndex::Impl {
  // The hash is kept to skip name compares on collisions; first 0 marks an empty slot, since tag
  // numbers start at 1.
  struct Slot {
    uint64_t hash = 0;
    int first = 0;  // 0: empty
  };
  bool built = false;
  const TxTable* tags = nullptr;
  std::vector<Slot> slots;   // power-of-two size
  std::vector<int> next;     // next number of the same name, 0 none (by tag number)

  static uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  const Slot* Find(std::string_view name) const {
    if (slots.empty()) return nullptr;
    const uint64_t h = Hash(name);
    const size_t mask = slots.size() - 1;
    // Linear probing; it ends because Build keeps at least half the slots empty.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& e = slots[i];
      if (e.first == 0) return nullptr;
      if (e.hash == h && (*tags)[e.first].perem == name) return &e;
    }
  }
};

NameIndex::NameIndex() : impl_(std::make_unique<Impl>()) {}
NameIndex::~NameIndex() = default;

void NameIndex::Build(const TxTable& tags, int kol_tx) {
  auto fresh = std::make_unique<Impl>();
  kol_tx = std::clamp(kol_tx, 0, kMaxTags);
  fresh->tags = &tags;
  size_t size = 16;
  while (size < static_cast<size_t>(kol_tx) * 2) size *= 2;
  fresh->slots.resize(size);
  fresh->next.assign(static_cast<size_t>(kol_tx) + 1, 0);
  // Indexed by the first number of a name's chain, to append in constant time.
  std::vector<int> tail(static_cast<size_t>(kol_tx) + 1, 0);  // last number of a chain, by first
  const size_t mask = size - 1;
  // Tags go in ascending order, so each slot's first is the lowest number and every chain ascends.
  for (int n = 1; n <= kol_tx; ++n) {
    const std::string& name = tags[n].perem;
    const uint64_t h = Impl::Hash(name);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Impl::Slot& e = fresh->slots[i];
      if (e.first == 0) {
        e.hash = h;
        e.first = n;
        tail[static_cast<size_t>(n)] = n;
        break;
      }
      // A repeated name: n is appended after the current tail of the first number's chain.
      if (e.hash == h && tags[e.first].perem == name) {
        fresh->next[static_cast<size_t>(tail[static_cast<size_t>(e.first)])] = n;
        tail[static_cast<size_t>(e.first)] = n;
        break;
      }
    }
  }
  fresh->built = true;
  // The new index is built aside and replaces the old one only once complete.
  impl_ = std::move(fresh);
}

// An empty Impl is not built, so the lookups fall back to scanning the table.
void NameIndex::Clear() { impl_ = std::make_unique<Impl>(); }

bool NameIndex::Built() const { return impl_->built; }

std::vector<int> NameIndex::All(std::string_view name) const {
  std::vector<int> out;
  const Impl::Slot* e = impl_->Find(name);
  // A name held by tags 3, 7 and 9 has next[3]=7, next[7]=9 and next[9]=0, giving {3, 7, 9}.
  for (int n = e ? e->first : 0; n != 0; n = impl_->next[static_cast<size_t>(n)]) out.push_back(n);
  return out;
}

int NameIndex::First(std::string_view name) const {
  const Impl::Slot* e = impl_->Find(name);
  return e ? e->first : 0;
}

int NameIndex::FirstOther(std::string_view name, int self) const {
  const Impl::Slot* e = impl_->Find(name);
  // For that chain with self=3 the answer is 7; with self=7 it is 3.
  for (int n = e ? e->first : 0; n != 0; n = impl_->next[static_cast<size_t>(n)])
    if (n != self) return n;
  return 0;
}

// ---- core context ----

CoreContext::CoreContext() = default;
CoreContext::~CoreContext() = default;

void CoreContext::EndLoad(int kol_tx) {
  kol_tx = std::clamp(kol_tx, 0, kMaxTags);
  Kol_tx.store(kol_tx);
  // high_water_ keeps the largest count loaded, so after loads of 500 and then 200 tags Reset
  // still clears slots 0..500.
  high_water_ = std::max(high_water_, kol_tx);
  BuildNameIndex();
}

void CoreContext::BuildNameIndex() { names_.Build(Tx_arr, Kol_tx.load()); }

// Before the index is built, the table is scanned 1..Kol_tx.
int CoreContext::FindTag(std::string_view name) const {
  if (names_.Built()) return names_.First(name);
  const int kol = Kol_tx.load(std::memory_order_relaxed);
  for (int i = 1; i <= kol; ++i)
    if (Tx_arr[i].perem == name) return i;
  return 0;
}

std::vector<int> CoreContext::FindTags(std::string_view name) const {
  if (names_.Built()) return names_.All(name);
  std::vector<int> out;
  const int kol = Kol_tx.load(std::memory_order_relaxed);
  for (int i = 1; i <= kol; ++i)
    if (Tx_arr[i].perem == name) out.push_back(i);
  return out;
}

int CoreContext::FindOtherTag(std::string_view name, int self) const {
  if (names_.Built()) return names_.FirstOther(name, self);
  const int kol = Kol_tx.load(std::memory_order_relaxed);
  for (int i = 1; i <= kol; ++i)
    if (i != self && Tx_arr[i].perem == name) return i;
  return 0;
}

void CoreContext::SetCurChange(std::string_view name, int n, std::string_view old_text,
                               std::string_view text) {
  // All four fields change under one lock, matching the whole-record copy in CurChange.
  std::lock_guard<std::mutex> lk(cur_mu_);
  cur_.Cur_change_name.assign(name);
  cur_.Cur_change_n = n;
  cur_.Cur_change_old_text.assign(old_text);
  cur_.Cur_change_text.assign(text);
}

TCurChange CoreContext::CurChange() const {
  std::lock_guard<std::mutex> lk(cur_mu_);
  return cur_;
}

std::string CoreContext::OldVal(int n) const {
  // The bound is the table size, not Kol_tx: slots beyond the loaded count still give their text.
  if (n < 1 || n > kMaxTags) return {};
  TagGuard g(Tx_arr[n]);
  return Old_val_arr(n, g);
}

void CoreContext::Reset() {
  // Kol_tx is included too, for a count stored without EndLoad.
  const int upto = std::max(high_water_, Kol_tx.load());
  Tx_arr.Clear(upto);
  Kol_tx = 0;
  high_water_ = 0;
  names_.Clear();
  {
    std::lock_guard<std::mutex> lk(cur_mu_);
    cur_ = TCurChange{};
  }
  OPC_UA_srv_enabled = false;
  Iec61850_enabled = false;
  IEC104_slave_enabled = false;
  Service_started = false;
  Service_stopping = false;
  Service_ready = false;
  Full_start_done = false;
  SaveLogFlag = false;
  Last_restart_OPC_time = 0;
  Kol_iec101_slave = 0;
  Use_DB_archive = false;
  Kol_DB_archive = 0;
  Cur_change_enabled = false;
  Write_to_tags_flag = false;
  Last_drebezg_unblock_time = 0;
  Last_crit_sections_check_time = 0;
}

CoreContext& Core() {
  // Never destroyed: threads that outlive main() still find the table.
  static CoreContext* ctx = new CoreContext();
  return *ctx;
}

}  // namespace tamrel
