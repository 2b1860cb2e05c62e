/*
 * Builds one client per configured broker at start, together with its topic entries taken from the
 * tag table. Each broker's CONNACK and PUBLISH events come back through the broker index held by
 * its sink. Tag values and commands go out through Publish_mqtt_value. Two optional threads read
 * the broker table: the republish thread resends marked tags whose last publication is stale, and
 * the loss watch invalidates a broker's tags once its session stays down. mu_ keeps the table
 * alive while it is used, and kol_ bounds every broker index.
 */
#include "protocol_mqtt/mqtt_clients.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <string_view>

#include "core/config.h"
#include "core/datetime.h"
#include "core/log.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/value_path.h"

namespace tamrel::mqtt {

namespace {

// Half the minimum, so MonoMs() - kNever cannot overflow yet always exceeds republish_age_ms:
// every marked tag is due at the first scan.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 2;
constexpr const char* kLog = "log_service.txt";

// A topic a broker takes in a PUBLISH: not empty, no wildcard.
bool PublishableTopic(const std::string& topic) {
  // A '+' or '#' anywhere refuses the topic, since a PUBLISH topic may hold no wildcard.
  return !topic.empty() && topic.find_first_of("+#") == std::string::npos;
}

// Why a broker would refuse a SUBSCRIBE of the topic, or "": empty, or a wildcard that does
// not stand for a whole level ('#' only as the last one).
std::string SubscriptionProblem(const std::string& topic) {
  if (topic.empty()) return "пустая тема подписки";
  std::string_view rest = topic;
  // Checks each '/'-separated level in turn: "a/+/b" and "a/#" pass, "a/#/b" fails ('#' not last)
  // and "a/b+" fails ('+' not alone in its level).
  for (;;) {
    const size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string_view level = rest.substr(0, slash);
    if ((level.find('#') != std::string_view::npos && (level != "#" || !last)) ||
        (level.find('+') != std::string_view::npos && level != "+"))
      return "тема подписки \"" + topic + "\" недопустима";
    if (last) return {};
    rest.remove_prefix(slash + 1);
  }
}

// The topic of a tag's publications and commands.
const std::string& PublicationTopic(const Tx2& t) { return t.mqtt_topic_pub.empty() ? t.TopicName : t.mqtt_topic_pub; }

void LogBroker(const std::string& broker, const std::string& text) { Write_log("MQTT " + broker + ": " + text, kLog); }

}  // namespace

// Any other return code subscribes nothing.
void TMQTT_test::OnConnAck(int return_code) {
  if (return_code == 0) owner_.OnConnAck(dr_nom);
}

void TMQTT_test::OnPublish(const std::string& topic, const std::string& payload) {
  owner_.OnPublish(dr_nom, topic, payload);
}

MqttClients::MqttClients() : MqttClients(Options{}) {}

MqttClients::MqttClients(Options o) : opt_(std::move(o)) {}

MqttClients::~MqttClients() { Stop_mqtt_clients(); }

int MqttClients::Start_mqtt_clients(bool) {
  // The exclusive lock is held for the whole build, so a concurrent Publish_mqtt_value waits until
  // the table is complete.
  std::unique_lock<std::shared_mutex> lk(mu_);
  // started_ is never cleared, so any later call, also one after a stop, returns 0 at once.
  if (started_) return 0;
  started_ = true;
  const TProjectConfig& cfg = Config();
  CoreContext& core = Core();
  int kol = cfg.Kol_mqtt_brokers;
  if (kol < 0) kol = 0;
  // Index 0 of Mqtt_brokers is unused, so at most size - 1 brokers are started: with 4 entries and
  // Kol_mqtt_brokers 7, kol becomes 3.
  if (kol > static_cast<int>(cfg.Mqtt_brokers.size()) - 1)
    kol = static_cast<int>(cfg.Mqtt_brokers.size()) - 1;
  const int kol_tx = core.Kol_tx.load();

  // Indexed by tag number 1..kol_tx; slot 0 is unused.
  retr_size_ = kol_tx + 1;
  retr_mono_ = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(retr_size_));
  for (int j = 0; j < retr_size_; ++j) retr_mono_[j].store(kNever, std::memory_order_relaxed);

  brokers_.clear();
  brokers_.resize(static_cast<size_t>(kol) + 1);
  bool any_publication = false;
  for (int i = 1; i <= kol; ++i) {
    const Tmqtt_poll& b = cfg.Mqtt_brokers[static_cast<size_t>(i)];
    TMqttBroker& r = brokers_[static_cast<size_t>(i)];
    r.Name = b.Name;
    r.Kol_Params = 0;
    for (int j = 1; j <= kol_tx; ++j) {
      Tx2& t = core.Tx_arr[j];
      const bool subscribed = t.slot == kSlotMqtt && t.AppName == b.Name;
      if (const std::string problem = subscribed ? SubscriptionProblem(t.TopicName) : ""; !problem.empty()) {
        // Such a SUBSCRIBE would end the session at the broker.
        LogBroker(b.Name, "тэг " + t.perem + ": " + problem + "; тэг не подписан");
        // The tag gets no entry but still names this broker, so its commands are sent to it.
        t.mqtt_broker_subscribe_nomer = i;
      } else if (subscribed) {
        TMQTT_poll_arr e;
        e.Name = t.perem;
        e.Topic_sub = t.TopicName;
        e.Json_key_1 = t.Path;
        e.Topic_pub = t.mqtt_topic_pub;
        e.Type_tag = t.diskr_perem ? Mqtt_type_names[0] : Mqtt_type_names[1];
        e.Payload_true = t.mqtt_payload_true;
        e.Payload_false = t.mqtt_payload_false;
        // Several tags may share a topic: each gets its own index here, and one message then
        // updates all of them.
        r.by_topic[e.Topic_sub].push_back(r.Kol_Params);
        r.MQTT_poll_arr.push_back(std::move(e));
        // The tag number sits at the same index as its entry, which OnPublish and CheckLoss rely
        // on.
        r.OutPointers.push_back({j, 0});
        ++r.Kol_Params;
        t.mqtt_broker_subscribe_nomer = i;
      }
      if (!t.mqtt_pub.empty() && t.mqtt_pub == b.Name) {
        // A tag is never sent back to the broker it comes from.
        if (t.slot != kSlotMqtt || t.mqtt_pub != t.AppName) {
          if (!PublishableTopic(PublicationTopic(t))) {
            LogBroker(b.Name, "тэг " + t.perem + ": тема публикации \"" + PublicationTopic(t) +
                                  "\" пуста или содержит + или #; тэг не публикуется");
            // The tag keeps no publication mark for this broker.
            continue;
          }
          t.is_mqtt_publish_retrans = true;
          t.mqtt_broker_publish_nomer = i;
          any_publication = true;
        } else {
          t.is_mqtt_publish_retrans = false;
        }
      }
    }
    // The sink carries i, so its callbacks reach this broker's entries.
    r.sink = std::make_unique<TMQTT_test>(*this, i);
    r.MQTT_1 = std::make_unique<TMQTT>(b.IP_addr, b.Port);
    // An empty configured identifier keeps the random one from the TMQTT constructor.
    if (!b.ClientID1.empty()) r.MQTT_1->FClientID = b.ClientID1;
    r.MQTT_1->FPassword = b.Password1;
    r.MQTT_1->FUsername = b.User1;
    r.MQTT_1->Keep_alive = b.Keep_alive;
    r.MQTT_1->broker_name = b.Name;
    r.MQTT_1->timings = opt_.timings;
    // kol_ is raised before Start1, so Broker(i) already resolves when the new thread calls back;
    // the release pairs with the acquire in Kol_mqtt_brokers.
    kol_.store(i, std::memory_order_release);
    r.MQTT_1->Start1(*r.sink);
  }
  // Each thread is started only when it has work; the stop joins only joinable ones.
  if (any_publication) retr_ = std::thread([this] { Retr_Refresh_thread(); });
  if (kol > 0) watch_ = std::thread([this] { Loss_watch_thread(); });
  StatusViews().mqtt.Set(&life_view_);
  return 0;
}

int MqttClients::Stop_mqtt_clients() {
  // The republish thread is ended first, so it sends nothing while the sessions close.
  retr_stop_.request();
  if (retr_.joinable()) retr_.join();
  // The sessions end now: that is no loss of a broker.
  watch_stop_.request();
  if (watch_.joinable()) watch_.join();
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    for (TMqttBroker& b : brokers_)
      if (b.MQTT_1) b.MQTT_1->Disconnect();
  }
  // Every connection thread ends at once; each is joined before its client is freed.
  for (TMqttBroker& b : brokers_)
    if (b.MQTT_1) b.MQTT_1->Join();
  std::unique_lock<std::shared_mutex> lk(mu_);
  // With kol_ at 0, Publish_mqtt_value and Broker reject every broker index from here on.
  kol_.store(0, std::memory_order_release);
  brokers_.clear();
  // Unplugs the view only when it is still this object's.
  if (StatusViews().mqtt.IsSet() && &StatusViews().mqtt.Get() == &life_view_) StatusViews().mqtt.Set(nullptr);
  return 0;
}

// Copies each atomic into a plain snapshot for the life page.
MqttStateView TMQTTLifeView::State() {
  const TMQTTLife& life = MqttLife();
  MqttStateView v;
  v.mqtt_lifebit = life.mqtt_lifebit.load();
  v.MQTT_FisConnected = life.MQTT_FisConnected.load();
  v.Last_time_Try_connect_mqtt = life.Last_time_Try_connect_mqtt.load();
  v.Last_time_connect_mqtt = life.Last_time_connect_mqtt.load();
  v.mqtt_last_step = life.mqtt_last_step.load();
  return v;
}

const TMqttBroker* MqttClients::Broker(int i) const {
  // Both bounds are checked, since kol_ and brokers_ change at different moments during start and
  // stop.
  if (i < 1 || i > Kol_mqtt_brokers() || static_cast<size_t>(i) >= brokers_.size()) return nullptr;
  return &brokers_[static_cast<size_t>(i)];
}

TMQTT* MqttClients::Client(int i) const {
  const TMqttBroker* b = Broker(i);
  return b ? b->MQTT_1.get() : nullptr;
}

void MqttClients::OnConnAck(int i) {
  const TMqttBroker* b = Broker(i);
  if (!b || !b->MQTT_1) return;
  // Every CONNACK 0, reconnects included, subscribes each entry at QoS 0; a topic shared by two
  // entries is subscribed twice.
  for (const TMQTT_poll_arr& e : b->MQTT_poll_arr) b->MQTT_1->Subscribe(e.Topic_sub, 0);
}

void MqttClients::OnPublish(int i, const std::string& topic, const std::string& payload) {
  const TMqttBroker* b = Broker(i);
  if (!b) return;
  auto it = b->by_topic.find(topic);
  if (it == b->by_topic.end()) return;
  // The lost flag is not cleared here; CheckLoss clears it once it sees the session up again.
  std::lock_guard<std::mutex> g(b->loss->mu);
  for (int k : it->second) {
    const TMQTT_poll_arr& e = b->MQTT_poll_arr[static_cast<size_t>(k)];
    // A throw from DecodePayload or the store skips only this entry.
    try {
      const TMqttDecoded d = DecodePayload(e, payload);
      const TDateTime now = Now();
      Set_val_from_source(e.Name, b->OutPointers[static_cast<size_t>(k)].OPC_UA_tag_num, d.text,
                          d.value, false, d.quality, now, now);
    } catch (...) {
      // A failure of one tag's value path leaves the other entries and the connection.
    }
  }
}

void MqttClients::Publish_mqtt_value(int n, const std::string& text, bool republish) {
  CoreContext& core = Core();
  // An invalid tag number returns before any lock is taken.
  if (!core.ValidTag(n)) return;
  std::shared_lock<std::shared_mutex> lk(mu_);
  Tx2& t = core.Tx_arr[n];
  // Both times are stored before any check below, so every call for a valid tag, even one that
  // sends nothing, restarts its republish age.
  t.last_time_mqtt_retrans.store(Now(), std::memory_order_relaxed);
  // Before the start retr_size_ is 0, so nothing is stored.
  if (n < retr_size_) retr_mono_[n].store(MonoMs(), std::memory_order_relaxed);
  // A republication goes to the broker the tag is marked for; a command goes to the broker the tag
  // is subscribed from.
  const int b = republish ? t.mqtt_broker_publish_nomer.load(std::memory_order_relaxed)
                          : t.mqtt_broker_subscribe_nomer.load(std::memory_order_relaxed);
  // Before the start and after the stop kol_ is 0, so this returns.
  if (b <= 0 || b > Kol_mqtt_brokers()) return;
  if (republish && !t.is_mqtt_publish_retrans.load(std::memory_order_relaxed)) return;
  const TMqttBroker& broker = brokers_[static_cast<size_t>(b)];
  const std::string& topic = PublicationTopic(t);
  if (!PublishableTopic(topic)) {
    // Marks with such a topic were skipped at start: this is a command.
    LogBroker(broker.Name, "тэг " + t.perem + ": команда " + text + " не отправлена: тема \"" + topic +
                               "\" пуста или содержит + или #");
    return;
  }
  TMQTT* client = broker.MQTT_1.get();
  if (!client || !client->Connected()) return;
  std::string payload = text;
  // A discrete tag maps "True" to "1" first, then "1" to mqtt_payload_true when one is set (for
  // example "ON"); "False" and "0" follow the same way.
  if (t.diskr_perem) {
    // "True" and "False" (what a coil write stores) go out as "1" and "0" do.
    if (payload == "True") payload = "1";
    if (payload == "False") payload = "0";
    if (payload == "1" && !t.mqtt_payload_true.empty()) payload = t.mqtt_payload_true;
    if (payload == "0" && !t.mqtt_payload_false.empty()) payload = t.mqtt_payload_false;
  }
  // Always QoS 1 and not retained.
  client->Publish(topic, std::move(payload), false, 1);
}

int MqttClients::Retr_Refresh_scan() {
  CoreContext& core = Core();
  if (!core.Service_started.load()) return 0;
  const int kol_tx = core.Kol_tx.load();
  int sent = 0;
  // Each scan starts again at tag 1 and stops after republish_per_scan sends. Sent tags get a
  // fresh stamp, so the next scan moves past them: 50 stale tags at 20 per scan take three scans.
  for (int n = 1; n <= kol_tx && sent < opt_.republish_per_scan; ++n) {
    Tx2& t = core.Tx_arr[n];
    if (!t.is_mqtt_publish_retrans.load(std::memory_order_relaxed)) continue;
    int64_t last;
    {
      std::shared_lock<std::shared_mutex> lk(mu_);
      // Tags numbered beyond the array built at start have no stamp, so the scan stops there.
      if (n >= retr_size_) break;
      last = retr_mono_[n].load(std::memory_order_relaxed);
    }
    if (MonoMs() - last <= opt_.republish_age_ms) continue;
    Publish_mqtt_value(n, t.TextNow(), true);
    ++sent;
  }
  return sent;
}

void MqttClients::Retr_Refresh_thread() {
  // Lower priority than the connection threads.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5);
  while (!retr_stop_.requested()) {
    // A throw ends only this scan; the thread sleeps and scans again.
    try {
      Retr_Refresh_scan();
    } catch (...) {
    }
    if (!retr_stop_.sleep_ms(opt_.republish_pause_ms)) break;
  }
}

void MqttClients::CheckLoss(TMqttBroker& b) {
  const TMQTTReadThread* th = b.MQTT_1 ? b.MQTT_1->Thread() : nullptr;
  if (!th) return;
  const std::string where = b.MQTT_1->FHostname + ":" + std::to_string(b.MQTT_1->FPort);
  std::lock_guard<std::mutex> g(b.loss->mu);
  // A restored session only logs here; each tag gets its value back with its next message.
  if (th->SessionUp()) {
    if (b.loss->lost) LogBroker(b.Name, "связь с брокером " + where + " восстановлена");
    b.loss->lost = false;
    return;
  }
  // Once lost, the broker stays quiet until its session is up again, so each outage logs one line
  // and invalidates its tags once.
  if (b.loss->lost || th->SessionDownForMs() < opt_.loss_after_ms) return;
  b.loss->lost = true;
  LogBroker(b.Name, "нет связи с брокером " + where + " дольше " + FormatNumber(opt_.loss_after_ms / 1000.0) +
                        " с; тэги брокера недостоверны");
  const TDateTime now = Now();
  for (size_t k = 0; k < b.MQTT_poll_arr.size(); ++k) {
    try {
      Set_val_from_source(b.MQTT_poll_arr[k].Name, b.OutPointers[k].OPC_UA_tag_num, "??", 0, false, 0, now, now);
    } catch (...) {
    }
  }
}

// The brokers stay while the watch runs: the stop joins it before it frees them.
void MqttClients::Loss_watch_scan() {
  // Both bounds are checked, as in Broker, since the watch reads brokers_ without mu_.
  for (int i = 1; i <= Kol_mqtt_brokers() && static_cast<size_t>(i) < brokers_.size(); ++i)
    CheckLoss(brokers_[static_cast<size_t>(i)]);
}

void MqttClients::Loss_watch_thread() {
  while (!watch_stop_.requested()) {
    try {
      Loss_watch_scan();
    } catch (...) {
    }
    if (!watch_stop_.sleep_ms(opt_.watch_tick_ms)) break;
  }
}

}  // namespace tamrel::mqtt
