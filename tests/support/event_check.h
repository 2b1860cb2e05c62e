// Checks the spontaneous objects a master received against the changes that made them: the
// same count and, in order, each with its type, object address, state and time tag.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "tests/support/iec104_master_codec.h"

namespace tamrel::test {

struct ExpectedEvent {
  uint8_t type = 0;
  uint32_t ioa = 0;
  double value = 0;
  TDateTime time = 0;
};
// The type of the ASDU that carried the object, and the object.
using ReceivedEvent = std::pair<uint8_t, m104::InfoObject>;

inline void ExpectEvents(const std::vector<ReceivedEvent>& got, const std::vector<ExpectedEvent>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, want[i].type);
    EXPECT_EQ(got[i].second.ioa, want[i].ioa);
    EXPECT_EQ(got[i].second.value, want[i].value);
    ASSERT_TRUE(got[i].second.time.has_value());
    EXPECT_EQ(*got[i].second.time, m104::DateTimeToCp56Fields(want[i].time));
  }
}

}  // namespace tamrel::test
