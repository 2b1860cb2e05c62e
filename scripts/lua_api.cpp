/*
 * Opens Lua shared libraries by file name and caches one entry-point table per name in a
 * process-wide map guarded by a mutex. LoadLuaLibrary maps the script's name to a file and opens
 * that file on first request through Open. Open binds every entry point with dlsym and checks the
 * reported version. The outcome, success or failure, is stored, so each name is tried once.
 * UnloadLuaLibraries closes every handle and empties the map, so the next load tries again.
 */
#include "scripts/lua_api.h"

#include <dlfcn.h>
#include <strings.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/log.h"

namespace tamrel {

namespace {

constexpr const char* kDefaultLibrary = "liblua5.3.so.0";

struct OpenedLibrary {
  void* handle = nullptr;  // nullptr: the name failed
  TLuaApi api{};
};

std::mutex& LibrariesMutex() {
  // A heap object that is never deleted, so it is not destroyed during static destruction; the map
  // below is kept the same way.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::map<std::string, std::unique_ptr<OpenedLibrary>>& Libraries() {
  static auto* libs = new std::map<std::string, std::unique_ptr<OpenedLibrary>>();
  return *libs;
}

template <class F>
void Bind(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  // Only the first missing name is kept; later entries are still looked up, but a null result
  // leaves missing unchanged.
  if (!out && missing.empty()) missing = name;
}

// Every entry point of TLuaApi, by name; the first missing one in `missing`.
void BindAll(void* h, TLuaApi& a, std::string& missing) {
#define TAMREL_LUA_ENTRY(name) Bind(h, #name, a.name, missing)
  TAMREL_LUA_ENTRY(luaL_newstate);
  TAMREL_LUA_ENTRY(lua_close);
  TAMREL_LUA_ENTRY(luaL_openlibs);
  TAMREL_LUA_ENTRY(lua_version);
  TAMREL_LUA_ENTRY(luaL_loadbufferx);
  TAMREL_LUA_ENTRY(lua_pcallk);
  TAMREL_LUA_ENTRY(lua_callk);
  TAMREL_LUA_ENTRY(lua_gettop);
  TAMREL_LUA_ENTRY(lua_settop);
  TAMREL_LUA_ENTRY(lua_type);
  TAMREL_LUA_ENTRY(lua_typename);
  TAMREL_LUA_ENTRY(lua_isnumber);
  TAMREL_LUA_ENTRY(lua_isstring);
  TAMREL_LUA_ENTRY(lua_isinteger);
  TAMREL_LUA_ENTRY(lua_tonumberx);
  TAMREL_LUA_ENTRY(lua_tointegerx);
  TAMREL_LUA_ENTRY(lua_tolstring);
  TAMREL_LUA_ENTRY(lua_touserdata);
  TAMREL_LUA_ENTRY(lua_pushnil);
  TAMREL_LUA_ENTRY(lua_pushnumber);
  TAMREL_LUA_ENTRY(lua_pushinteger);
  TAMREL_LUA_ENTRY(lua_pushlstring);
  TAMREL_LUA_ENTRY(lua_pushstring);
  TAMREL_LUA_ENTRY(lua_pushcclosure);
  TAMREL_LUA_ENTRY(lua_pushlightuserdata);
  TAMREL_LUA_ENTRY(lua_setglobal);
  TAMREL_LUA_ENTRY(lua_concat);
  TAMREL_LUA_ENTRY(lua_error);
  TAMREL_LUA_ENTRY(luaL_tolstring);
  TAMREL_LUA_ENTRY(luaL_where);
  TAMREL_LUA_ENTRY(lua_sethook);
#undef TAMREL_LUA_ENTRY
}

// Opens and checks one library; the reason of a failure in `why`.
void* Open(const std::string& file, TLuaApi& api, std::string& why) {
  // Clears any pending error so that the dlerror after a failed dlopen reports this call's cause.
  dlerror();
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    why = e ? e : "dlopen failed";
    return nullptr;
  }
  std::string missing;
  BindAll(h, api, missing);
  if (!missing.empty()) {
    why = "нет функции " + missing;
  } else {
    // Called with a null state, lua_version reports the library's own version number, which must
    // equal kLuaVersionNum.
    const lua_Number* v = api.lua_version(nullptr);
    if (!v || *v != kLuaVersionNum) why = "это не Lua 5.3";
  }
  // Any failure closes the handle, so the caller sees either null or a library with every entry
  // point bound.
  if (!why.empty()) {
    dlclose(h);
    return nullptr;
  }
  return h;
}

}  // namespace

std::string LuaLibraryFile(const std::string& lua_library) {
  const size_t n = lua_library.size();
  // Example: "lua53.DLL" ends in ".dll" (the comparison ignores case) and maps to the default,
  // while "liblua.so" is returned unchanged.
  if (n == 0 || (n >= 4 && strcasecmp(lua_library.c_str() + n - 4, ".dll") == 0))
    return kDefaultLibrary;
  return lua_library;
}

const TLuaApi* LoadLuaLibrary(const std::string& lua_library) {
  const std::string file = LuaLibraryFile(lua_library);
  std::lock_guard<std::mutex> g(LibrariesMutex());
  auto& libs = Libraries();
  auto it = libs.find(file);
  if (it == libs.end()) {
    auto lib = std::make_unique<OpenedLibrary>();
    std::string why;
    lib->handle = Open(file, lib->api, why);
    if (!lib->handle)
      Write_log("Ошибка Lua: библиотека " + file + " не загружена: " + why, "log_service.txt");
    // A failed open is stored too, with a null handle, so later calls for the same file return
    // nullptr without opening or logging again.
    it = libs.emplace(file, std::move(lib)).first;
  }
  return it->second->handle ? &it->second->api : nullptr;
}

void UnloadLuaLibraries() {
  std::lock_guard<std::mutex> g(LibrariesMutex());
  for (auto& [file, lib] : Libraries())
    if (lib->handle) dlclose(lib->handle);
  Libraries().clear();
}

}  // namespace tamrel
