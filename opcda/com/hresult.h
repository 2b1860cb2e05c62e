// Result codes of the COM layer: the 32-bit HRESULT of every call, the codes the OPC DA client
// and its servers use, their message texts, and the exception that a raising helper throws for
// a failed code (the message becomes the "exception message" of the client's log lines).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tamrel::com {

using HRESULT = int32_t;

constexpr HRESULT Hr(uint32_t code) { return static_cast<HRESULT>(code); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = Hr(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = Hr(0x80004002);
inline constexpr HRESULT E_POINTER = Hr(0x80004003);
inline constexpr HRESULT E_FAIL = Hr(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = Hr(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = Hr(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = Hr(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = Hr(0x80070057);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = Hr(0x80040003);
inline constexpr HRESULT DV_E_FORMATETC = Hr(0x80040064);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = Hr(0x80040154);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = Hr(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = Hr(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = Hr(0x80040202);
inline constexpr HRESULT CO_E_CLASSSTRING = Hr(0x800401F3);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = Hr(0x80080005);
inline constexpr HRESULT RPC_E_DISCONNECTED = Hr(0x80010108);
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = Hr(0x800706BA);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = Hr(0x80020005);
// OPC DA codes.
inline constexpr HRESULT OPC_E_INVALIDHANDLE = Hr(0xC0040001);
inline constexpr HRESULT OPC_E_BADTYPE = Hr(0xC0040004);
inline constexpr HRESULT OPC_E_PUBLIC = Hr(0xC0040005);
inline constexpr HRESULT OPC_E_BADRIGHTS = Hr(0xC0040006);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = Hr(0xC0040007);
inline constexpr HRESULT OPC_E_INVALIDITEMID = Hr(0xC0040008);
inline constexpr HRESULT OPC_E_RANGE = Hr(0xC004000B);
inline constexpr HRESULT OPC_E_DUPLICATENAME = Hr(0xC004000C);
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = Hr(0x0004000D);
inline constexpr HRESULT OPC_S_INUSE = Hr(0x0004000F);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// The code as 8 upper-case hexadecimal digits.
std::string HrHex(HRESULT hr);
// The system's text of a code ("Class not registered"); "OLE error XXXXXXXX" for a code
// without one.
std::string HResultMessage(HRESULT hr);

// A failed code raised by one of the raising helpers (OleCheck, ProgIDToClassID, ...).
class ComError : public std::runtime_error {
 public:
  explicit ComError(HRESULT hr);
  ComError(HRESULT hr, const std::string& message);
  HRESULT code() const { return hr_; }

 private:
  HRESULT hr_;
};

// Raises ComError for a failed code; returns the code otherwise.
HRESULT OleCheck(HRESULT hr);

}  // namespace tamrel::com
