// The slave's framers and request processor on arbitrary bytes. The first octet picks the
// path (MBAP framing, RTU framing, the processor alone, or a value text for the images), the
// second the read sizes, so split and merged requests are covered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modbus/mb_frame.h"
#include "modbus/mb_images.h"
#include "modbus/mb_process.h"

namespace {

const tamrel::MbTagIndex& Index() {
  static tamrel::MbTagIndex* idx = [] {
    auto* i = new tamrel::MbTagIndex();
    for (int t = 0; t <= 6; ++t) i->Add(4, 10 * t, {t + 1, t, "r" + std::to_string(t)});
    i->Add(4, 65535, {20, 0, "last"});
    i->Add(0, 0, {21, 0, "c0"});
    i->Add(0, 65535, {22, 0, "clast"});
    i->Finish();
    return i;
  }();
  return *idx;
}

void Check(const std::string& reply) {
  // Every reply fits a Modbus frame and carries a valid CRC.
  if (reply.empty()) return;
  if (reply.size() > 256 || !tamrel::CheckModbusCRC(reply)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] & 3;
  const size_t chunk = (data[1] % 16) + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  tamrel::MbProcessEnv env{&Index(), [](const std::string& p, const std::string& t) {
                             if (p.empty() || t.empty()) abort();
                             return true;
                           }};
  switch (mode) {
    case 0: {
      tamrel::MbapFramer f;
      for (size_t i = 0; i < in.size(); i += chunk) {
        f.Feed(in.substr(i, chunk), 1);
        if (f.Queued() > tamrel::MbapFramer::kMaxQueued) abort();
        std::string req;
        while (f.Pop(req)) {
          if (req.size() < 8 || req.size() > 260) abort();
          const std::string reply = tamrel::ProcessModbusRequest(env, tamrel::MbapToRtu(req));
          Check(reply);
          if (!reply.empty()) tamrel::RtuReplyToMbap(req.substr(0, 2), reply);
        }
      }
      break;
    }
    case 1: {
      tamrel::RtuFramer f;
      for (size_t i = 0; i < in.size(); i += chunk) {
        f.Feed(in.substr(i, chunk), 1);
        if (f.Buffer().size() > tamrel::RtuFramer::kMaxFrame) abort();
        std::string req;
        while (f.Pop(req)) {
          if (!tamrel::CheckModbusCRC(req) || static_cast<unsigned char>(req[0]) != 1) abort();
          Check(tamrel::ProcessModbusRequest(env, req));
        }
      }
      break;
    }
    case 2:
      Check(tamrel::ProcessModbusRequest(env, in));
      break;
    default: {
      const int type4 = data[1] % 8;
      tamrel::WriteMbImagesFor({0, 4, 65534 + (data[1] >> 7), type4}, in);
      tamrel::WriteMbImagesFor({2, data[1] & 1, 65535, 0}, in);
      break;
    }
  }
  return 0;
}
