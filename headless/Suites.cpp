// The built-in suites: ANSI callbacks, the pixel format suite and the two pixel iterators.
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "headless/HostImpl.h"

namespace headless {
namespace {

PF_FpLong AnsiSin(PF_FpLong v) { return std::sin(v); }
PF_FpLong AnsiCos(PF_FpLong v) { return std::cos(v); }
PF_FpLong AnsiFabs(PF_FpLong v) { return std::fabs(v); }
// Besides computing the power, notes the call count and the latest base in the current host, if
// there is one. The two relaxed atomics are updated separately, so a reader may see a count and a
// base from different calls.
PF_FpLong AnsiPow(PF_FpLong b, PF_FpLong e) {
  if (Host::Impl* host = CurrentImpl()) {
    host->ansi_pow_calls.fetch_add(1, std::memory_order_relaxed);
    host->ansi_pow_base.store(b, std::memory_order_relaxed);
  }
  return std::pow(b, e);
}
// Unbounded like the C function it stands for: the caller owns the buffer's size.
A_long AnsiSprintf(A_char* dst, const A_char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = std::vsprintf(dst, fmt, args);
  va_end(args);
  return n;
}
A_char* AnsiStrcpy(A_char* dst, const A_char* src) { return std::strcpy(dst, src); }

// The text needs 11 bytes: "0x", eight digits and the terminator.
std::string Hex(PrPixelFormat format) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, format);
  return text;
}

PF_Err ClearSupportedPixelFormats(PF_ProgPtr effect_ref) {
  Host::Impl* host = Host::Impl::FromRef(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  host->Log("ClearSupportedPixelFormats");
  // The list is emptied whatever error the fault setting then makes the call report.
  host->declared_formats.clear();
  return host->faults.pixel_format_calls_error;
}

PF_Err AddSupportedPixelFormat(PF_ProgPtr effect_ref, PrPixelFormat format) {
  Host::Impl* host = Host::Impl::FromRef(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  host->Log("AddSupportedPixelFormat " + Hex(format));
  // Formats are kept in the order of the calls, and a repeated one is stored again.
  host->declared_formats.push_back(format);
  return host->faults.pixel_format_calls_error;
}

// Finds the format by matching WORLD against the frames of the current call. The fault settings
// are tried first: leave_format_untouched wins over reported_format, and either one skips the
// matching.
PF_Err GetPixelFormat(PF_EffectWorld* world, PrPixelFormat* format) {
  Host::Impl* host = CurrentImpl();
  if (!host || !world || !format) return PF_Err_BAD_CALLBACK_PARAM;
  host->Log("GetPixelFormat");
  if (host->faults.leave_format_untouched) return host->faults.pixel_format_calls_error;
  if (host->faults.reported_format) {
    *format = *host->faults.reported_format;
    return host->faults.pixel_format_calls_error;
  }
  for (Frame* frame : {host->call_output, host->call_input}) {
    // The match is by address, so a copy of a frame's world is not recognised.
    if (frame && &frame->world() == world) {
      *format = PixelFormatOf(frame->kind());
      return host->faults.pixel_format_calls_error;
    }
  }
  return PF_Err_BAD_CALLBACK_PARAM;  // not a world of this call
}

// Rows of the area go to the pool's threads one at a time, so uneven rows (the feather band)
// spread evenly. Stops at the first error a pixel function reports, or at a cancel request,
// checked before each row.
template <class Pixel, class PixelFn>
PF_Err Iterate(const char* which, PF_InData* in_data, A_long progress_base, A_long progress_final,
               PF_EffectWorld* src, const PF_LRect* area, void* refcon, PixelFn pix_fn,
               PF_EffectWorld* dst) {
  Host::Impl* host = in_data ? Host::Impl::FromRef(in_data->effect_ref) : nullptr;
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  // Logged before the remaining arguments are checked, so a rejected call still appears in the
  // log.
  host->Log(std::string(which) + " progress " + std::to_string(progress_base) + ".." +
            std::to_string(progress_final) + (area ? " area" : " whole"));
  if (!src || !dst || !pix_fn || !src->data || !dst->data) return PF_Err_BAD_CALLBACK_PARAM;

  // A null area means the whole destination, and a given one is clipped to it. For a 100 x 50
  // destination, left -5, top 10, right 120, bottom 60 becomes 0, 10, 100, 50.
  PF_LRect r = area ? *area : PF_LRect{0, 0, dst->width, dst->height};
  r.left = std::max<A_long>(r.left, 0);
  r.top = std::max<A_long>(r.top, 0);
  r.right = std::min<A_long>(r.right, dst->width);
  r.bottom = std::min<A_long>(r.bottom, dst->height);
  // An area that is empty after clipping is a success with no pixel function called.
  if (r.right <= r.left || r.bottom <= r.top) return PF_Err_NONE;
  // The same x and y index both worlds, so the source must reach as far as the clipped area,
  // though it may be larger.
  if (src->width < r.right || src->height < r.bottom) return PF_Err_BAD_CALLBACK_PARAM;

  std::atomic<A_long> next_row{r.top};
  std::atomic<A_long> rows_done{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelled{false};
  std::atomic<PF_Err> first_error{PF_Err_NONE};
  const std::function<void(A_long)>& hook = host->row_hook;

  // Each worker runs this loop and takes rows until none are left. The worker number is unused,
  // since the shared counter alone divides the work.
  const std::function<void(unsigned)> job = [&](unsigned) {
    while (!stop.load(std::memory_order_relaxed)) {
      if (host->cancel.load(std::memory_order_acquire)) {
        cancelled.store(true);
        stop.store(true);
        return;
      }
      // The atomic add gives every row to exactly one worker. The counter may run past the bottom,
      // by one for each worker that finds no row left.
      const A_long y = next_row.fetch_add(1);
      if (y >= r.bottom) return;
      // Rows are stepped in bytes, because rowbytes may include padding, and the offset is widened
      // before it is multiplied.
      auto* in = reinterpret_cast<Pixel*>(reinterpret_cast<char*>(src->data) +
                                          static_cast<std::ptrdiff_t>(y) * src->rowbytes);
      auto* out = reinterpret_cast<Pixel*>(reinterpret_cast<char*>(dst->data) +
                                           static_cast<std::ptrdiff_t>(y) * dst->rowbytes);
      for (A_long x = r.left; x < r.right; ++x) {
        const PF_Err err = pix_fn(refcon, x, y, in + x, out + x);
        if (err != PF_Err_NONE) {
          PF_Err none = PF_Err_NONE;
          // Stores the error only if none is stored yet, so a later one from another worker cannot
          // overwrite it. The expected value is a local because a failed exchange writes to it.
          first_error.compare_exchange_strong(none, err);
          // The flag is looked at between rows, so other workers still finish the row they are on.
          stop.store(true);
          return;
        }
      }
      // Counts finished rows, not row positions. The hook runs on the worker that finished the
      // row, so calls may overlap and their numbers may arrive out of order.
      const A_long done = rows_done.fetch_add(1) + 1;
      if (hook) hook(done);
    }
  };
  // Returns only when every worker has left the job, which is what lets the job capture this
  // function's locals by reference.
  host->Pool().RunOnAll(job);

  // A pixel function's error takes precedence over a cancel. Since cancel is checked before a row
  // is taken, a request that comes after the last row was handed out can still turn the result
  // into PF_Interrupt_CANCEL.
  if (first_error.load() != PF_Err_NONE) return first_error.load();
  return cancelled.load() ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

PF_Err Iterate8(PF_InData* in_data, A_long progress_base, A_long progress_final,
                PF_EffectWorld* src, const PF_LRect* area, void* refcon,
                PF_IteratePixel8Func pix_fn, PF_EffectWorld* dst) {
  return Iterate<PF_Pixel>("iterate8", in_data, progress_base, progress_final, src, area, refcon,
                           pix_fn, dst);
}

PF_Err Iterate16(PF_InData* in_data, A_long progress_base, A_long progress_final,
                 PF_EffectWorld* src, const PF_LRect* area, void* refcon,
                 PF_IteratePixel16Func pix_fn, PF_EffectWorld* dst) {
  return Iterate<PF_Pixel16>("iterate16", in_data, progress_base, progress_final, src, area, refcon,
                             pix_fn, dst);
}

// These tables are filled by position, so the functions must stay in the order of the struct's
// members.
constexpr PF_ANSICallbacks kAnsi{AnsiSin, AnsiCos, AnsiFabs, AnsiPow, AnsiSprintf, AnsiStrcpy};
constexpr PF_ANSICallbacksSuite1 kAnsiSuite{AnsiSin, AnsiCos,     AnsiFabs,
                                            AnsiPow, AnsiSprintf, AnsiStrcpy};
constexpr PF_PixelFormatSuite1 kPixelFormatSuite{AddSupportedPixelFormat,
                                                 ClearSupportedPixelFormats, GetPixelFormat};
constexpr PF_Iterate8Suite1 kIterate8Suite{Iterate8};
constexpr PF_iterate16Suite1 kIterate16Suite{Iterate16};

}  // namespace

// The tables are constants with static lifetime, so pointers to them stay valid while the program
// runs.
const PF_ANSICallbacks& AnsiCallbacks() { return kAnsi; }
const PF_ANSICallbacksSuite1& AnsiSuite() { return kAnsiSuite; }
const PF_PixelFormatSuite1& PixelFormatSuite() { return kPixelFormatSuite; }
const PF_Iterate8Suite1& Iterate8Suite() { return kIterate8Suite; }
const PF_iterate16Suite1& Iterate16Suite() { return kIterate16Suite; }

}  // namespace headless
