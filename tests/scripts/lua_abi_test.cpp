// Our own declarations of the Lua 5.3 API against the installed headers: every entry point
// has the type lua.h gives it and every constant its value. Nothing here calls Lua, so this
// test does not link it either; the binaries are checked for that too.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>

#include "scripts/lua_api.h"

extern "C" {
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>
}

namespace tamrel {
namespace {

static_assert(std::is_same_v<tamrel::lua_Number, ::lua_Number>);
static_assert(std::is_same_v<tamrel::lua_Integer, ::lua_Integer>);
static_assert(std::is_same_v<tamrel::lua_KContext, ::lua_KContext>);
static_assert(kLuaVersionNum == LUA_VERSION_NUM);
static_assert(kLuaOk == LUA_OK);
static_assert(kLuaTNone == LUA_TNONE);
static_assert(kLuaTNil == LUA_TNIL);
static_assert(kLuaTNumber == LUA_TNUMBER);
static_assert(kLuaTString == LUA_TSTRING);
static_assert(kLuaMaskCount == LUA_MASKCOUNT);
static_assert(kLuaRegistryIndex == LUA_REGISTRYINDEX);
static_assert(LuaUpvalueIndex(1) == lua_upvalueindex(1));

#define TAMREL_SAME_TYPE(name) \
  static_assert(std::is_same_v<decltype(TLuaApi::name), decltype(&::name)>, #name)
TAMREL_SAME_TYPE(luaL_newstate);
TAMREL_SAME_TYPE(lua_close);
TAMREL_SAME_TYPE(luaL_openlibs);
TAMREL_SAME_TYPE(lua_version);
TAMREL_SAME_TYPE(luaL_loadbufferx);
TAMREL_SAME_TYPE(lua_pcallk);
TAMREL_SAME_TYPE(lua_callk);
TAMREL_SAME_TYPE(lua_gettop);
TAMREL_SAME_TYPE(lua_settop);
TAMREL_SAME_TYPE(lua_type);
TAMREL_SAME_TYPE(lua_typename);
TAMREL_SAME_TYPE(lua_isnumber);
TAMREL_SAME_TYPE(lua_isstring);
TAMREL_SAME_TYPE(lua_isinteger);
TAMREL_SAME_TYPE(lua_tonumberx);
TAMREL_SAME_TYPE(lua_tointegerx);
TAMREL_SAME_TYPE(lua_tolstring);
TAMREL_SAME_TYPE(lua_touserdata);
TAMREL_SAME_TYPE(lua_pushnil);
TAMREL_SAME_TYPE(lua_pushnumber);
TAMREL_SAME_TYPE(lua_pushinteger);
TAMREL_SAME_TYPE(lua_pushlstring);
TAMREL_SAME_TYPE(lua_pushstring);
TAMREL_SAME_TYPE(lua_pushcclosure);
TAMREL_SAME_TYPE(lua_pushlightuserdata);
TAMREL_SAME_TYPE(lua_setglobal);
TAMREL_SAME_TYPE(lua_concat);
TAMREL_SAME_TYPE(lua_error);
TAMREL_SAME_TYPE(luaL_tolstring);
TAMREL_SAME_TYPE(luaL_where);
TAMREL_SAME_TYPE(lua_sethook);
#undef TAMREL_SAME_TYPE

// The dynamic section of an executable: its NEEDED libraries.
std::string NeededLibraries(const std::string& path) {
  std::string out;
  FILE* p = popen(("readelf -d '" + path + "' 2>&1").c_str(), "r");
  if (!p) return "<readelf failed>";
  char buf[512];
  while (fgets(buf, sizeof buf, p))
    if (std::string(buf).find("NEEDED") != std::string::npos) out += buf;
  if (pclose(p) != 0) return "<readelf failed>";
  return out;
}

TEST(LuaLink, NoBinaryIsLinkedAgainstLua) {
  for (const std::string& path : {std::string(TAMREL_BINARY_DIR) + "/tamrel", std::string("/proc/self/exe")}) {
    const std::string needed = NeededLibraries(path);
    EXPECT_NE(needed.find("libc.so"), std::string::npos) << path << ": " << needed;
    EXPECT_EQ(needed.find("lua"), std::string::npos) << path << ": " << needed;
  }
}

}  // namespace
}  // namespace tamrel
