// The Lua 5.3 library, opened at run time. The program is never linked against Lua: the
// library is opened with dlopen by its name (the script's Lua_Library, or liblua5.3.so.0)
// and every entry point the host uses is looked up by name into one table of function
// pointers. A library that cannot be opened, lacks an entry point or is no Lua 5.3 counts
// as not loaded; that is logged once per library name, and the name keeps failing
// without a new attempt until the libraries are unloaded.
//
// The declarations below are our own and follow the Lua 5.3 C API as Debian builds it
// (64-bit integers, double numbers, LUAI_MAXSTACK 1000000). That build is C and raises
// errors with longjmp, so a C function called by Lua may call lua_error only while no C++
// object with a destructor is alive in it, and no C++ exception may leave it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;
struct lua_Debug;

namespace tamrel {

using lua_Number = double;
using lua_Integer = long long;
using lua_KContext = intptr_t;
using lua_CFunction = int (*)(lua_State*);
using lua_KFunction = int (*)(lua_State*, int, lua_KContext);
using lua_Hook = void (*)(lua_State*, lua_Debug*);

// Constants of lua.h (named apart from its macros).
constexpr int kLuaVersionNum = 503;
constexpr int kLuaOk = 0;
constexpr int kLuaTNone = -1;
constexpr int kLuaTNil = 0;
constexpr int kLuaTNumber = 3;
constexpr int kLuaTString = 4;
constexpr int kLuaMaskCount = 1 << 3;
constexpr int kLuaRegistryIndex = -1000000 - 1000;
constexpr int LuaUpvalueIndex(int i) { return kLuaRegistryIndex - i; }

// The entry points of one opened library.
struct TLuaApi {
  lua_State* (*luaL_newstate)();
  void (*lua_close)(lua_State*);
  void (*luaL_openlibs)(lua_State*);
  const lua_Number* (*lua_version)(lua_State*);
  int (*luaL_loadbufferx)(lua_State*, const char*, size_t, const char*, const char*);
  int (*lua_pcallk)(lua_State*, int, int, int, lua_KContext, lua_KFunction);
  void (*lua_callk)(lua_State*, int, int, lua_KContext, lua_KFunction);
  int (*lua_gettop)(lua_State*);
  void (*lua_settop)(lua_State*, int);
  int (*lua_type)(lua_State*, int);
  const char* (*lua_typename)(lua_State*, int);
  int (*lua_isnumber)(lua_State*, int);
  int (*lua_isstring)(lua_State*, int);
  int (*lua_isinteger)(lua_State*, int);
  lua_Number (*lua_tonumberx)(lua_State*, int, int*);
  lua_Integer (*lua_tointegerx)(lua_State*, int, int*);
  const char* (*lua_tolstring)(lua_State*, int, size_t*);
  void* (*lua_touserdata)(lua_State*, int);
  void (*lua_pushnil)(lua_State*);
  void (*lua_pushnumber)(lua_State*, lua_Number);
  void (*lua_pushinteger)(lua_State*, lua_Integer);
  const char* (*lua_pushlstring)(lua_State*, const char*, size_t);
  const char* (*lua_pushstring)(lua_State*, const char*);
  void (*lua_pushcclosure)(lua_State*, lua_CFunction, int);
  void (*lua_pushlightuserdata)(lua_State*, void*);
  void (*lua_setglobal)(lua_State*, const char*);
  void (*lua_concat)(lua_State*, int);
  int (*lua_error)(lua_State*);
  const char* (*luaL_tolstring)(lua_State*, int, size_t*);
  void (*luaL_where)(lua_State*, int);
  void (*lua_sethook)(lua_State*, lua_Hook, int, int);
};

// The library file a script's Lua_Library names: an empty name, or one ending in ".dll"
// (a name written for another platform), gives the default "liblua5.3.so.0".
std::string LuaLibraryFile(const std::string& lua_library);

// The entry points of the library, opened on first use; nullptr when it is not loaded.
// Thread-safe; the table stays valid until UnloadLuaLibraries.
const TLuaApi* LoadLuaLibrary(const std::string& lua_library);

// Closes every opened library and forgets the failed names. Only while no script runs.
void UnloadLuaLibraries();

}  // namespace tamrel
