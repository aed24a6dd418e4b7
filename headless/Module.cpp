/*
 * Turns a shared library on disk, or an entry function already in the process, into a Module that
 * holds the effect's entry point. Both factories throw LoadError rather than return a Module with
 * a null entry. A non-null handle marks a library that the destructor has to close; InProcess
 * passes null, so nothing is closed for it.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include "headless/Headless.h"

namespace headless {

std::shared_ptr<Module> Module::Load(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw LoadError("module '" + path + "' not found: no such file");
  }
  if (!S_ISREG(st.st_mode)) {
    throw LoadError("module '" + path + "' is not a loadable module: not a regular file");
  }
  ::dlerror();
  // RTLD_NOW makes an unresolved function fail here, with a message, rather than at its first
  // call. RTLD_LOCAL keeps this module's symbols from satisfying references in libraries loaded
  // later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw LoadError("module '" + path +
                    "' is not a loadable module: " + (why ? why : "dlopen failed"));
  }
  void* symbol = ::dlsym(handle, "EntryPointFunc");
  if (!symbol) {
    ::dlclose(handle);
    throw LoadError("module '" + path + "' has no EntryPointFunc: not an effect module");
  }
  auto entry = reinterpret_cast<PF_EntryPointFunc>(symbol);
  return std::shared_ptr<Module>(new Module(path, handle, entry));
}

std::shared_ptr<Module> Module::InProcess(PF_EntryPointFunc entry, const std::string& name) {
  if (!entry) throw LoadError("module '" + name + "' has no EntryPointFunc: not an effect module");
  return std::shared_ptr<Module>(new Module(name, nullptr, entry));
}

Module::Module(std::string path, void* handle, PF_EntryPointFunc entry)
    : path_(std::move(path)), handle_(handle), entry_(entry) {}

Module::~Module() {
  if (handle_) ::dlclose(handle_);
}

}  // namespace headless
