// A small frei0r host, calling the plug-in as FFmpeg and MLT do: dlopen, f0r_init, one instance
// per stream, parameters set before each f0r_update.
//
//   tiny_host PLUGIN render W H IN.bgra OUT.bgra [TIME] [INDEX=VALUE ...]
//     one frame; VALUE is a number, X/Y for a position, or text for a string
//   tiny_host PLUGIN threads W H INSTANCES FRAMES
//     INSTANCES instances on as many threads, each with its own values, every frame checked
//     against one instance rendering the same values alone; exit 1 on a mismatch
//   tiny_host PLUGIN inplace W H IN.bgra OUT.bgra [INDEX=VALUE ...]
//     f0r_update with the same buffer for in and out
//   tiny_host PLUGIN info W H
//     one line per parameter: index, name, type, the default an instance reports
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <frei0r.h>
}

namespace {

struct Api {
  int (*init)();
  void (*deinit)();
  void (*plugin_info)(f0r_plugin_info_t*);
  void (*param_info)(f0r_param_info_t*, int);
  f0r_instance_t (*construct)(unsigned, unsigned);
  void (*destruct)(f0r_instance_t);
  void (*set)(f0r_instance_t, f0r_param_t, int);
  void (*get)(f0r_instance_t, f0r_param_t, int);
  void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*);
};

template <class F>
void Find(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (!f) {
    std::fprintf(stderr, "tiny_host: %s missing\n", name);
    std::exit(2);
  }
}

Api Open(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "tiny_host: %s\n", dlerror());
    std::exit(2);
  }
  Api a{};
  Find(lib, "f0r_init", a.init);
  Find(lib, "f0r_deinit", a.deinit);
  Find(lib, "f0r_get_plugin_info", a.plugin_info);
  Find(lib, "f0r_get_param_info", a.param_info);
  Find(lib, "f0r_construct", a.construct);
  Find(lib, "f0r_destruct", a.destruct);
  Find(lib, "f0r_set_param_value", a.set);
  Find(lib, "f0r_get_param_value", a.get);
  Find(lib, "f0r_update", a.update);
  return a;
}

// "INDEX=VALUE" set by the parameter's declared type.
void Set(const Api& api, f0r_instance_t inst, const std::string& assignment) {
  const size_t eq = assignment.find('=');
  const int index = std::atoi(assignment.substr(0, eq).c_str());
  const std::string value = assignment.substr(eq + 1);
  f0r_param_info_t info{};
  api.param_info(&info, index);
  if (info.type == F0R_PARAM_STRING) {
    const char* s = value.c_str();
    api.set(inst, &s, index);
  } else if (info.type == F0R_PARAM_POSITION) {
    f0r_param_position_t p{};
    std::sscanf(value.c_str(), "%lf/%lf", &p.x, &p.y);
    api.set(inst, &p, index);
  } else {
    double d = std::strtod(value.c_str(), nullptr);
    api.set(inst, &d, index);
  }
}

std::vector<uint32_t> Read(const char* path, size_t pixels) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint32_t> v(pixels);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(pixels * 4));
  if (!f) {
    std::fprintf(stderr, "tiny_host: cannot read %zu pixels from %s\n", pixels, path);
    std::exit(2);
  }
  return v;
}

void Write(const char* path, const std::vector<uint32_t>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

// A frame whose pixels differ from frame to frame and place to place.
std::vector<uint32_t> Pattern(unsigned w, unsigned h, int frame) {
  std::vector<uint32_t> v(static_cast<size_t>(w) * h);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      v[static_cast<size_t>(y) * w + x] = 0xff000000u |
                                          ((x * 7 + static_cast<unsigned>(frame)) & 255) << 16 |
                                          ((y * 5) & 255) << 8 | ((x + y) & 255);
  return v;
}

// Instance I's values: a different window and grade each.
std::vector<std::string> ValuesOf(int i) {
  return {"3=" + std::to_string(0.3 + 0.05 * i), "4=" + std::to_string(0.4 + 0.03 * i), "6=0.05",
          "25=" + std::to_string(0.02 + 0.01 * i), "2=0." + std::to_string(3 + i % 5) + "/0.5"};
}

void Info(const Api& api, unsigned w, unsigned h) {
  f0r_plugin_info_t plugin{};
  api.plugin_info(&plugin);
  f0r_instance_t inst = api.construct(w, h);
  for (int i = 0; i < plugin.num_params; ++i) {
    f0r_param_info_t info{};
    api.param_info(&info, i);
    std::printf("%d %s %d ", i, info.name, info.type);
    if (info.type == F0R_PARAM_STRING) {
      f0r_param_string s = nullptr;
      api.get(inst, &s, i);
      std::printf("'%s'\n", s ? s : "");
    } else if (info.type == F0R_PARAM_POSITION) {
      f0r_param_position_t p{};
      api.get(inst, &p, i);
      std::printf("%.17g/%.17g\n", p.x, p.y);
    } else {
      double d = 0;
      api.get(inst, &d, i);
      std::printf("%.17g\n", d);
    }
  }
  api.destruct(inst);
}

int Threads(const Api& api, unsigned w, unsigned h, int instances, int frames) {
  std::vector<std::vector<std::vector<uint32_t>>> got(static_cast<size_t>(instances));
  std::vector<std::thread> threads;
  for (int i = 0; i < instances; ++i)
    threads.emplace_back([&, i] {
      f0r_instance_t inst = api.construct(w, h);
      for (int f = 0; f < frames; ++f) {
        for (const std::string& a : ValuesOf(i)) Set(api, inst, a);
        const std::vector<uint32_t> in = Pattern(w, h, f);
        std::vector<uint32_t> out(in.size());
        api.update(inst, f / 25.0, in.data(), out.data());
        got[static_cast<size_t>(i)].push_back(std::move(out));
      }
      api.destruct(inst);
    });
  for (auto& t : threads) t.join();
  int bad = 0;
  for (int i = 0; i < instances; ++i) {
    f0r_instance_t alone = api.construct(w, h);
    for (const std::string& a : ValuesOf(i)) Set(api, alone, a);
    for (int f = 0; f < frames; ++f) {
      const std::vector<uint32_t> in = Pattern(w, h, f);
      std::vector<uint32_t> out(in.size());
      api.update(alone, f / 25.0, in.data(), out.data());
      if (out != got[static_cast<size_t>(i)][static_cast<size_t>(f)]) {
        std::fprintf(stderr, "instance %d frame %d differs from the same values alone\n", i, f);
        ++bad;
      }
      if (out == in) {
        std::fprintf(stderr, "instance %d frame %d came through unshaded\n", i, f);
        ++bad;
      }
    }
    api.destruct(alone);
  }
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: tiny_host PLUGIN render|threads|inplace W H ...\n");
    return 2;
  }
  const Api api = Open(argv[1]);
  const std::string mode = argv[2];
  const unsigned w = static_cast<unsigned>(std::atoi(argv[3]));
  const unsigned h = static_cast<unsigned>(std::atoi(argv[4]));
  api.init();
  int rc = 0;
  if (mode == "info") {
    Info(api, w, h);
  } else if (mode == "threads" && argc >= 7) {
    rc = Threads(api, w, h, std::atoi(argv[5]), std::atoi(argv[6]));
  } else if ((mode == "render" || mode == "inplace") && argc >= 7) {
    std::vector<uint32_t> in = Read(argv[5], static_cast<size_t>(w) * h);
    int first = 7;
    double time = 0;
    if (mode == "render" && argc > 7 && std::strchr(argv[7], '=') == nullptr)
      time = std::strtod(argv[first++], nullptr);
    f0r_instance_t inst = api.construct(w, h);
    if (!inst) {
      std::fprintf(stderr, "tiny_host: no instance for %ux%u\n", w, h);
      return 1;
    }
    for (int i = first; i < argc; ++i) Set(api, inst, argv[i]);
    if (mode == "inplace") {
      api.update(inst, time, in.data(), in.data());
      Write(argv[6], in);
    } else {
      std::vector<uint32_t> out(in.size());
      api.update(inst, time, in.data(), out.data());
      Write(argv[6], out);
    }
    api.destruct(inst);
  } else {
    std::fprintf(stderr, "tiny_host: unknown mode %s\n", mode.c_str());
    rc = 2;
  }
  api.deinit();
  return rc;
}
