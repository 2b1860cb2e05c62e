/*
 * Runs the connection loop of one broker on its own thread. Each pass of Execute sleeps, connects
 * when there is no socket, checks the CONNACK time-out and the PINGREQ schedule, then
 * ReadAvailable flushes the pending bytes, polls the socket, the stop signal and the wake eventfd,
 * and feeds what arrives to the stream reader, whose Packet callback runs DispatchMessage on this
 * object's own event handlers. After closing a failed connection the pass drains the publish ring
 * into out_ and flushes once. Other threads touch only the mutex-guarded ring, the atomics and the
 * wake eventfd; MqttLife is shared by every broker thread.
 */
#include "protocol_mqtt/mqtt_read_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/log.h"

namespace tamrel::mqtt {

namespace {

// out_ is sent early once it reaches 64 KiB, so one large batch is not held whole in memory.
constexpr size_t kFlushAt = 64 * 1024;
constexpr const char* kLog = "log_service.txt";

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TMQTTLife& MqttLife() {
  // Never destroyed, so broker threads still running during static destruction keep a live object.
  static TMQTTLife* life = new TMQTTLife();
  return *life;
}

// ---- publish ring ----

bool TPublishRing::Add(TPulish_Buff_arr&& e) {
  if (count_ == kCapacity) return false;
  // The free slot follows the last entry modulo the capacity: head 9998 and count 5 give slot 3.
  buf_[(head_ + count_) % kCapacity] = std::move(e);
  ++count_;
  return true;
}

void TPublishRing::TakeAll(std::vector<TPulish_Buff_arr>& out) {
  for (size_t i = 0; i < count_; ++i) out.push_back(std::move(buf_[(head_ + i) % kCapacity]));
  // The ring is empty afterwards, so head can restart at 0.
  head_ = count_ = 0;
}

size_t TPublishRing::Clear() {
  const size_t n = count_;
  // Entries are reset so their strings release memory now rather than when the slot is reused.
  for (size_t i = 0; i < count_; ++i) buf_[(head_ + i) % kCapacity] = TPulish_Buff_arr{};
  head_ = count_ = 0;
  return n;
}

// ---- thread ----

TMQTTReadThread::TMQTTReadThread(TMQTTThreadSettings settings, TMQTTEvents& events)
    : s_(std::move(settings)), events_(events) {
  // On failure wake_fd_ stays -1: Wake does nothing and poll ignores the negative descriptor.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TMQTTReadThread::~TMQTTReadThread() {
  // Terminate comes first so the loop ends and Join can return.
  Terminate(false);
  Join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TMQTTReadThread::Start() {
  if (th_.joinable()) return;
  // Set before the thread runs, so SessionDownForMs counts from the start when the session was
  // never up.
  down_since_ms_.store(SteadyMs());
  th_ = std::thread([this] { Execute(); });
}

int64_t TMQTTReadThread::SessionDownForMs() const {
  if (SessionUp()) return 0;
  const int64_t d = SteadyMs() - down_since_ms_.load();
  return d > 0 ? d : 0;
}

void TMQTTReadThread::Terminate(bool send_disconnect) {
  // Stored before the stop request so the thread sees it after leaving its loop.
  if (send_disconnect) disconnect_on_stop_.store(true);
  stop_.request();
}

void TMQTTReadThread::Join() {
  if (th_.joinable()) th_.join();
}

void TMQTTReadThread::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t r = ::write(wake_fd_, &one, sizeof one);
  (void)r;
}

bool TMQTTReadThread::Add_to_Publish_buff(std::string topic, std::string payload, int qos,
                                         bool retain) {
  bool first;
  {
    std::lock_guard<std::mutex> g(CriticalSection_Publish_buff);
    if (!Publish_buff.Add({std::move(topic), std::move(payload), retain, qos})) {
      dropped_full_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // Only the step from empty to one entry wakes the thread; later adds find it already woken.
    first = Publish_buff.Size() == 1;
  }
  // The pass that waits for data goes on to the queue at once.
  if (first) Wake();
  return true;
}

bool TMQTTReadThread::Write_bytes(const TMQTTMessage& msg) {
  // After a failed write, every packet is refused until CloseSocket clears write_failed_.
  if (!FPSocket || !FPSocket->connected() || write_failed_) return false;
  msg.AppendTo(out_);
  if (out_.size() >= kFlushAt) return Flush();
  return true;
}

bool TMQTTReadThread::Flush() {
  if (out_.empty()) return !write_failed_;
  bool ok = FPSocket && FPSocket->write_all(out_);
  // The bytes are dropped either way; a failure counts as ended by the broker for the kick check.
  out_.clear();
  if (!ok) {
    write_failed_ = true;
    broker_ended_ = true;
  }
  return ok;
}

void TMQTTReadThread::Kicked() {
  // The pause grows 1000, 2000, 4000 ms and so on, capped at kick_pause_max_ms (30000 ms by
  // default).
  kick_pause_ms_ = kick_pause_ms_ == 0 ? s_.kick_pause_ms : std::min(2 * kick_pause_ms_, s_.kick_pause_max_ms);
  kick_pause_due_ = true;
  // Logged once per run of kicks; a lasting session clears kick_logged_.
  if (kick_logged_) return;
  kick_logged_ = true;
  Write_log("MQTT " + s_.broker_name + ": брокер " + s_.FHostname_th + ":" + std::to_string(s_.FPort_th) +
                " закрыл сеанс сразу после подключения (возможно, идентификатор клиента \"" + s_.connect.ClientID +
                "\" занят другим клиентом); следующие попытки реже, до " +
                std::to_string(s_.kick_pause_max_ms / 1000) + " с",
            kLog);
}

void TMQTTReadThread::CloseSocket() {
  if (session_up_.load(std::memory_order_relaxed)) {
    // The time first: a reader that sees the session down never sees an older time.
    const int64_t now = SteadyMs();
    down_since_ms_.store(now);
    session_up_.store(false, std::memory_order_release);
    // Example: CONNACK at t and the broker closes at t + 400 ms, inside the 1000 ms window, so it
    // counts as a kick.
    if (broker_ended_ && now - session_up_ms_ < s_.kick_window_ms) {
      Kicked();
    } else {
      kick_pause_ms_ = 0;
      kick_logged_ = false;
    }
  }
  // Resets everything of the old connection so the next attempt starts clean.
  broker_ended_ = false;
  if (FPSocket) FPSocket->disconnect();
  FPSocket.reset();
  reader_.Reset();
  out_.clear();
  write_failed_ = false;
}

bool TMQTTReadThread::Connect1() {
  MqttLife().Last_time_Try_connect_mqtt.store(Now());
  attempts_.fetch_add(1, std::memory_order_relaxed);
  // The socket gets the stop signal, so a blocking connect or read ends on Terminate.
  if (!FPSocket) FPSocket = std::make_unique<platform::TcpClient>(&stop_);
  try {
    FPSocket->connect(s_.FHostname_th, s_.FPort_th, s_.connect_timeout_ms);
  } catch (const platform::TcpStopped&) {
    FPSocket.reset();
    return false;
  } catch (const std::exception&) {
    // A failed connect waits retry_pause_ms twice before the next pass.
    stop_.sleep_ms(s_.retry_pause_ms);
    FPSocket.reset();
    stop_.sleep_ms(s_.retry_pause_ms);
    return false;
  }
  // The CONNACK time-out and the keep-alive clock both start at the connect.
  connect_mono_ms_ = FLast_time_ping_th = SteadyMs();
  ping_unanswered_ms_ = 0;
  broker_ended_ = false;
  reader_.Reset();
  out_.clear();
  write_failed_ = false;
  refused_ = false;
  session_up_.store(false, std::memory_order_release);
  // CONNECT goes out with the first flush of this pass.
  return Write_bytes(ConnectMessage(s_.connect));
}

void TMQTTReadThread::Send_PingReq() {
  // Only the first unanswered PINGREQ sets the time, so the loss check counts from it.
  if (Write_bytes(PingReqMessage()) && ping_unanswered_ms_ == 0) ping_unanswered_ms_ = SteadyMs();
}

bool TMQTTReadThread::ReadAvailable() {
  // Flushing first sends CONNECT, PINGREQ and publications before the wait.
  if (!Flush()) return false;
  pollfd p[3];
  p[0] = {FPSocket->fd(), POLLIN, 0};
  p[1] = {stop_.fd(), POLLIN, 0};
  p[2] = {wake_fd_, POLLIN, 0};
  int wait_ms = s_.data_wait_ms;
  if (!SessionUp()) {
    // Until CONNACK the wait ends with the read time-out of the attempt.
    const int64_t left = connect_mono_ms_ + s_.read_timeout_ms + 1 - SteadyMs();
    if (left < wait_ms) wait_ms = left < 0 ? 0 : static_cast<int>(left);
  }
  int r;
  do {
    r = ::poll(p, 3, wait_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  if (p[2].revents & POLLIN) {
    // Drains the eventfd counter so the next poll does not return at once.
    uint64_t v;
    ssize_t n = ::read(wake_fd_, &v, sizeof v);
    (void)n;
  }
  // A wake, a stop or a time-out without data is not a failure.
  if (stop_.requested() || !(p[0].revents)) return true;
  char buf[64 * 1024];
  try {
    // At most 1 MiB a pass, so a broker that sends without pause cannot starve the queue.
    for (int round = 0; round < 16; ++round) {
      size_t n = 0;
      try {
        n = FPSocket->read_some(buf, sizeof buf, 0);
      } catch (const platform::TcpError&) {
        // Closed or reset by the broker.
        broker_ended_ = true;
        return false;
      }
      if (n == 0) break;
      if (!reader_.Feed(std::string_view(buf, n), *this)) return false;
      // OnConnAck may have set refused_ during Feed; the connection then ends.
      if (refused_ || !FPSocket || !FPSocket->connected()) return false;
      // A short read means the socket is drained for now.
      if (n < sizeof buf) break;
    }
  } catch (...) {
    return false;
  }
  return true;
}

void TMQTTReadThread::Packet(const TUnparsedMsg& msg) {
  // Any packet shows the broker alive, as its PINGRESP would.
  ping_unanswered_ms_ = 0;
  DispatchMessage(msg, *this);
}

void TMQTTReadThread::Oversize(uint8_t fixed_header, uint32_t length) {
  Write_log("MQTT " + s_.broker_name + ": пакет типа " + std::to_string(fixed_header >> 4) +
                " длиной " + std::to_string(length) + " байт больше 1 МиБ, отброшен",
            kLog);
}

void TMQTTReadThread::OnConnAck(int return_code) {
  // Only the first CONNACK of a session counts.
  if (session_up_.load(std::memory_order_relaxed)) return;  // a repeated CONNACK
  if (return_code != 0) {
    // Logged once for a run of equal refusals; the attempt fails.
    if (return_code != last_refusal_)
      Write_log("MQTT " + s_.broker_name + ": брокер " + s_.FHostname_th + ":" +
                    std::to_string(s_.FPort_th) + " отклонил подключение, код " +
                    std::to_string(return_code) + " (" + ConnAckText(return_code) + ")",
                kLog);
    last_refusal_ = return_code;
    // Execute closes the socket and pauses twice retry_pause_ms before retrying.
    refused_ = true;
    return;
  }
  last_refusal_ = -1;
  // Start of the kick window checked in CloseSocket.
  session_up_ms_ = SteadyMs();
  session_up_.store(true, std::memory_order_release);
  MqttLife().MQTT_FisConnected.store(true);
  MqttLife().Last_time_connect_mqtt.store(Now());
  // The client hears only of an accepted connection.
  events_.OnConnAck(0);
}

bool TMQTTReadThread::Send_publish(const TPulish_Buff_arr& e) {
  if (!SessionUp()) return false;
  try {
    // An identifier is used up only for QoS above 0.
    const unsigned id = e.QoS > 0 ? ids_.Take() : 0;
    if (!Write_bytes(PublishMessage(e.topic, e.sPayload, e.QoS, e.Retain, id))) return false;
  } catch (const std::exception&) {
    // A topic or payload too long for a packet, or a QoS outside 0..3: this entry only.
    dropped_offline_.fetch_add(1, std::memory_order_relaxed);
    // True, so the rest of the batch is still sent.
    return true;
  }
  published_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void TMQTTReadThread::Send_publish_buff() {
  {
    std::lock_guard<std::mutex> g(CriticalSection_Publish_buff);
    if (!SessionUp()) {
      // While the session is down nothing waits in the ring: it is emptied and counted.
      dropped_offline_.fetch_add(Publish_buff.Clear(), std::memory_order_relaxed);
      return;
    }
    // Taken under the lock but encoded outside it, so producers are not held up.
    Publish_buff.TakeAll(batch_);
  }
  size_t i = 0;
  for (; i < batch_.size(); ++i)
    if (!Send_publish(batch_[i])) break;
  // Entries after a failed send are counted as dropped.
  if (i < batch_.size()) dropped_offline_.fetch_add(batch_.size() - i, std::memory_order_relaxed);
  batch_.clear();
}

void TMQTTReadThread::Execute() {
  TMQTTLife& life = MqttLife();
  bool was_up = false;
  while (!stop_.requested()) {
    life.mqtt_last_step.store(10);
    life.mqtt_lifebit.fetch_add(1);
    bool connected = FPSocket && FPSocket->connected();
    // sleep_ms returns false when the stop is requested.
    if (!stop_.sleep_ms(s_.pass_sleep_ms)) break;
    life.mqtt_last_step.store(20);
    if (!connected) {
      if (kick_pause_due_) {
        kick_pause_due_ = false;
        // The kick pause comes only once, before the next connect after a kick.
        if (!stop_.sleep_ms(kick_pause_ms_)) break;
      }
      connected = Connect1();
    }
    if (stop_.requested()) break;
    life.MQTT_FisConnected.store(SessionUp());
    life.mqtt_last_step.store(30);
    if (connected) {
      const int64_t now = SteadyMs();
      if (!SessionUp()) {
        // No CONNACK within the read time-out fails the attempt.
        if (now - connect_mono_ms_ > s_.read_timeout_ms) {
          refused_ = true;
          connected = false;
        }
      } else if (ping_unanswered_ms_ > 0 &&
                 now - ping_unanswered_ms_ > std::max<int64_t>(int64_t{s_.Keep_alive_th} * 1000, s_.read_timeout_ms)) {
        Write_log("MQTT " + s_.broker_name + ": брокер " + s_.FHostname_th + ":" + std::to_string(s_.FPort_th) +
                      " не ответил на PINGREQ; соединение закрыто",
                  kLog);
        connected = false;
      } else if (s_.Keep_alive_th > 0 &&
                 now - FLast_time_ping_th > static_cast<int64_t>(s_.Keep_alive_th) * 1000) {
        // A keep-alive of 0 switches it off: no PINGREQ at all.
        Send_PingReq();
        // Moved on even when the write was refused, so PINGREQ is tried at most once per period.
        FLast_time_ping_th = now;
      }
    }
    if (connected && !ReadAvailable()) connected = false;
    if (stop_.requested()) break;
    life.mqtt_last_step.store(40);
    if (!connected && FPSocket) {
      // After the close SessionUp is false, so Send_publish_buff below drops the queue as offline.
      CloseSocket();
      if (refused_) {
        refused_ = false;
        stop_.sleep_ms(s_.retry_pause_ms);
        stop_.sleep_ms(s_.retry_pause_ms);
      }
    }
    life.mqtt_last_step.store(50);
    Send_publish_buff();
    life.mqtt_last_step.store(60);
    if (FPSocket) {
      life.mqtt_last_step.store(61);
      // The packets of this pass leave together.
      life.mqtt_last_step.store(62);
      // A failed flush closes the socket in the same pass.
      if (!Flush()) CloseSocket();
      life.mqtt_last_step.store(65);
    }
    life.mqtt_last_step.store(70);
    const bool up = SessionUp();
    // Raised once, on the change from up to down.
    if (was_up && !up) events_.OnDisconnectBadQuality(0);
    was_up = up;
  }
  // DISCONNECT only when asked for and the session is up; clearing out_ discards the unsent
  // packets of the last pass.
  if (disconnect_on_stop_.load() && SessionUp() && FPSocket) {
    out_.clear();
    write_failed_ = false;
    Write_bytes(DisconnectMessage());
    Flush();
  }
  CloseSocket();
}

}  // namespace tamrel::mqtt
