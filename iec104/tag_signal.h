// The IEC 104 point table: per configured signal its addresses, its index in the signal list,
// its IEC type and its live value (raw element octets, IEC quality octet, time stamp), plus
// the two category lists that say what kind of signal a point is and how its raw octets read.
//
// Sharing: the point table is written by the change fan-out on whatever thread stored a tag
// value and read by the IEC 104 sender. Its value operations take no lock themselves; every
// caller holds TTagSignalList::PointMutex around them (and around anything it keeps beside
// the points, such as a tag's cached point), so one lock covers a point update and its
// derived state. The list's structure changes only while the server starts or stops.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/datetime.h"
#include "iec104/type_ident.h"

namespace tamrel {

enum class TagCategName : int {
  tcn_TS, tcn_TIT, tcn_TII, tcn_TU, dcn_SingleTS1, dcn_DoubleTS, dcn_TITnorm, dcn_TITscale1,
  dcn_TITfloat, dcn_TII, dcn_Diskr7, dcn_TS8a, dcn_TS32, dcn_TS16IZM,
};

class TTagCategory {
 public:
  TTagCategory(TagCategName AName, int Avaluelen, std::string ADescr)
      : tcName(AName), valuelen(Avaluelen), FDescr(std::move(ADescr)) {}
  TagCategName tcName;
  int valuelen;       // octets of the raw value
  std::string FDescr;
};

class TTagCategoryList {
 public:
  // Variant 1: the four signal kinds; any other value: the ten raw value kinds.
  explicit TTagCategoryList(int variant);
  TTagCategoryList(const TTagCategoryList&) = delete;
  TTagCategoryList& operator=(const TTagCategoryList&) = delete;

  int Count() const { return static_cast<int>(List.size()); }
  // The category with that name, or nullptr.
  const TTagCategory* GetPtc(TagCategName tcName) const;

  std::vector<std::unique_ptr<TTagCategory>> List;
};

// The process-wide category lists (signal kinds, raw value kinds). Built on first use, never
// changed, read without a lock; every point refers to their rows.
const TTagCategoryList& TagCategoryList();
const TTagCategoryList& DataCategoryList();

using TByteVal = std::array<uint8_t, 8>;

class TValue1 {
 public:
  const TTagCategory* ptc = nullptr;  // the point's kind (tcn_TS or tcn_TIT)
  const TTagCategory* pdc = nullptr;  // kind of the raw value held; empty until the first value
  TQualityType qtype = TQualityType::Q0;
  TByteVal bv{};     // single/double point: state in octet 0; measurement: IEEE float, low first
  TByteVal bout1{};
  bool prQualit = false;
  uint8_t Qualit = 128;  // IEC quality descriptor (0 good, 80h invalid)
  TDateTime dt = 0;
};

struct TTagSignal {
 public:
  // An empty point: no kinds, no quality, Qualit 128.
  TTagSignal() = default;
  // A copy of ptg's name, addresses, signal index and value (kinds, quality, the raw octets of
  // its value kind, a non-zero time stamp); FPrNew, FprReceive and FIEC_Type_TS start cleared.
  explicit TTagSignal(const TTagSignal* ptg);
  virtual ~TTagSignal() = default;
  TTagSignal(const TTagSignal&) = delete;
  TTagSignal& operator=(const TTagSignal&) = delete;

  void Init(std::string AName, int AAsduAddress, int AObjAddress, const TTagCategory* ptc,
            int AIndArm);

  // Stores a discrete value: Type_inf above 1 as a double point (M_DP_TB, dcn_DoubleTS), else
  // as a single point (M_SP_TB, dcn_SingleTS1). dt 0 keeps the previous time stamp.
  void SetArmValueTS(int ValueI, int Quality, TDateTime dt, int Type_inf);
  // Stores a measurement (M_ME_TF, dcn_TITfloat) as a single-precision float. A finite value
  // beyond the float range is stored as the largest float of its sign with OV in its quality,
  // a value that is no finite number as 0 with IV.
  void SetArmValueTIT(double ValueF, int Quality, TDateTime dt);
  // iValue and fValue 0 and Quality the quality octet; with a value held also its time stamp
  // and, by value kind, the single (bit 0) or double (bits 0..1) state or the float.
  void GetArmValue(int& iValue, int& Quality, double& fValue, TDateTime& dtStamp) const;
  void SetIEC_Type_TS(int value) { FIEC_Type_TS = value; }

  bool prNew() const { return FPrNew; }
  bool prReceive() const { return FprReceive; }
  const std::string& Name() const { return FName; }
  int AsduAddress() const { return FAsduAddress; }
  int ObjAddress() const { return FObjAddress; }
  int IndArm() const { return FIndArm; }
  int IEC_Type_TS() const { return FIEC_Type_TS; }
  // The held value as text ("" before the first value): the state for discrete points, the
  // float in the general number format for measurements.
  std::string ValueStr() const;
  // The quality octet as decimal text ("" before a quality is held).
  std::string QualityStr() const;
  uint8_t QualityByte() const { return Value.Qualit; }
  TDateTime ValueDt() const { return Value.dt; }

  bool FPrNew = false;
  bool FprReceive = false;
  std::string FName;
  int FAsduAddress = 0;
  int FObjAddress = 0;
  int FIndArm = 0;
  int FIEC_Type_TS = 0;
  TValue1 Value;

 private:
  void Store(const TTypeIdent* row, const TTagCategory* kind, const TByteVal& bv, int Quality,
             TDateTime dt);
};

class TTagSignalList {
 public:
  TTagSignalList() = default;
  TTagSignalList(const TTagSignalList&) = delete;
  TTagSignalList& operator=(const TTagSignalList&) = delete;

  int Count() const { return static_cast<int>(List.size()); }
  // Frees every point and empties the list.
  void Clear();
  // Point ind, or nullptr when ind is not within the list.
  TTagSignal* GetTag(int ind) const;
  // Index of the first point with that common address and object address and the point, or
  // -1 and nullptr.
  int FindTag(int AsduAddress, int ObjAddress, TTagSignal** ptg = nullptr) const;
  // Appends a copy of ptg (TTagSignal(const TTagSignal*)); refuses a point with an empty name
  // and one whose common address and object address are both non-zero and already held.
  // Returns the stored copy or nullptr. Points keep their address for the life of the list.
  TTagSignal* AddTag(const TTagSignal& ptg);

  std::vector<std::unique_ptr<TTagSignal>> List;
  // Held by every reader and writer of point values.
  mutable std::mutex PointMutex;

 private:
  static uint64_t Key(int ca, int ioa) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(ca)) << 32) | static_cast<uint32_t>(ioa);
  }
  std::unordered_map<uint64_t, int> index_;  // first point of each address pair
};

}  // namespace tamrel
