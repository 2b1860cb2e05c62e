/*
 * Renders HRESULTs as hex and as message text, and raises them as ComError. HResultMessage looks
 * the code up in a fixed table and falls back to its hex form. Both ComError constructors keep the
 * code, and one takes its text from HResultMessage. OleCheck is the raising gate that other layers
 * pass results through.
 */
#include "opcda/com/hresult.h"

#include <cstdio>

namespace tamrel::com {

std::string HrHex(HRESULT hr) {
  char buf[16];
  // The double cast prints a failure code, which is negative as int32, as its unsigned bit
  // pattern: E_FAIL gives "80004005".
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<uint32_t>(hr)));
  return buf;
}

std::string HResultMessage(HRESULT hr) {
  struct Row {
    HRESULT hr;
    const char* text;
  };
  static const Row kRows[] = {
      {S_OK, "The operation completed successfully"},
      {E_NOTIMPL, "Not implemented"},
      {E_NOINTERFACE, "No such interface supported"},
      {E_POINTER, "Invalid pointer"},
      {E_FAIL, "Unspecified error"},
      {E_UNEXPECTED, "Catastrophic failure"},
      {E_ACCESSDENIED, "Access is denied"},
      {E_OUTOFMEMORY, "Not enough storage is available to complete this operation"},
      {E_INVALIDARG, "The parameter is incorrect"},
      {OLE_E_ADVISENOTSUPPORTED, "This implementation doesn't take advises"},
      {DV_E_FORMATETC, "Invalid FORMATETC structure"},
      {REGDB_E_CLASSNOTREG, "Class not registered"},
      {CONNECT_E_NOCONNECTION, "No connection for this connection ID"},
      {CONNECT_E_ADVISELIMIT, "The maximum number of connections has been reached"},
      {CONNECT_E_CANNOTCONNECT, "The connection cannot be made"},
      {CO_E_CLASSSTRING, "Invalid class string"},
      {CO_E_SERVER_EXEC_FAILURE, "Server execution failed"},
      {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients"},
      {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable"},
      {DISP_E_TYPEMISMATCH, "Type mismatch"},
      {OPC_E_INVALIDHANDLE, "The value of the handle is invalid"},
      {OPC_E_BADTYPE, "The server cannot convert the data between the requested and the canonical data type"},
      {OPC_E_PUBLIC, "The requested operation cannot be done on a public group"},
      {OPC_E_BADRIGHTS, "The item's access rights do not allow the operation"},
      {OPC_E_UNKNOWNITEMID, "The item is no longer available in the server address space"},
      {OPC_E_INVALIDITEMID, "The item definition doesn't conform to the server's syntax"},
      {OPC_E_RANGE, "The value was out of range"},
      {OPC_E_DUPLICATENAME, "Duplicate name not allowed"},
      {OPC_S_UNSUPPORTEDRATE, "The server does not support the requested data rate"},
      {OPC_S_INUSE, "The operation cannot be completed because the object still has references"},
  };
  // The search is linear; a code absent from the table, such as 0x80004006, yields "OLE error
  // 80004006".
  for (const Row& r : kRows)
    if (r.hr == hr) return r.text;
  return "OLE error " + HrHex(hr);
}

// The message is the table text for a known code, otherwise "OLE error" and the hex form.
ComError::ComError(HRESULT hr) : std::runtime_error(HResultMessage(hr)), hr_(hr) {}
ComError::ComError(HRESULT hr, const std::string& message) : std::runtime_error(message), hr_(hr) {}

// Only negative codes raise. Success codes other than S_OK, such as S_FALSE or
// OPC_S_UNSUPPORTEDRATE (0x0004000D), are returned for the caller to inspect.
HRESULT OleCheck(HRESULT hr) {
  if (Failed(hr)) throw ComError(hr);
  return hr;
}

}  // namespace tamrel::com
