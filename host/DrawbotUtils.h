// Drawing helpers compiled into the effect: the four Drawbot suites acquired and given back as
// one record, and owning wrappers for the paths and pens a draw creates through the supplier.
//
// A wrapper creates its object in the constructor and releases it when the last copy goes.
// A failing supplier call (NewPath, NewPen, ReleaseObject) throws DRAWBOT_Exception carrying
// the host's error code. Destructors never throw: Release() is the checked way to give an
// object back on the normal path; a destructor that still holds one releases it quietly
// (that is the unwinding path, where a second exception would end the process).
#pragma once

#include "host/AE_Drawbot.h"
#include "host/AE_Effect.h"

class DRAWBOT_Exception {
 public:
  explicit DRAWBOT_Exception(PF_Err err) : err_(err) {}
  PF_Err Err() const { return err_; }

 private:
  PF_Err err_;
};

// Shared reference to one supplier object (a path or a pen). Copies share the object; the
// last holder releases it through the supplier suite.
template <class Ref>
class SharedRefImpl {
 public:
  SharedRefImpl(const SharedRefImpl& other) noexcept : suite_(other.suite_), block_(other.block_) {
    if (block_) ++block_->count;
  }
  SharedRefImpl& operator=(const SharedRefImpl& other) noexcept {
    if (this != &other) {
      ReleaseQuietly();
      suite_ = other.suite_;
      block_ = other.block_;
      if (block_) ++block_->count;
    }
    return *this;
  }
  ~SharedRefImpl() { ReleaseQuietly(); }

  Ref Get() const { return block_ ? block_->ref : nullptr; }

  // Drops this holder's share; the last share releases the object and throws
  // DRAWBOT_Exception if the host reports a failure. Afterwards Get() is null.
  void Release() {
    const Ref ref = Detach();
    if (ref) Check(suite_->ReleaseObject(ref));
  }

 protected:
  // The block is allocated before the host object exists, so a failed allocation leaks
  // nothing of the host's.
  explicit SharedRefImpl(const DRAWBOT_SupplierSuite1* suite)
      : suite_(suite), block_(new Block{nullptr, 1}) {}

  // A holder that has released its share gets a fresh, unshared block before a new object is
  // created for it.
  void EnsureBlock() {
    if (!block_) block_ = new Block{nullptr, 1};
  }

  // Puts a new object in place for every holder and hands back the old one, now unowned.
  // Requires a block (EnsureBlock).
  Ref Exchange(Ref ref) noexcept {
    const Ref old = block_->ref;
    block_->ref = ref;
    return old;
  }

  const DRAWBOT_SupplierSuite1* Suite() const { return suite_; }

  static void Check(PF_Err err) {
    if (err != PF_Err_NONE) throw DRAWBOT_Exception(err);
  }

 private:
  struct Block {
    Ref ref;
    long count;
  };

  Ref Detach() noexcept {
    Ref ref = nullptr;
    if (block_ && --block_->count == 0) {
      ref = block_->ref;
      delete block_;
    }
    block_ = nullptr;
    return ref;
  }
  void ReleaseQuietly() noexcept {
    const Ref ref = Detach();
    if (ref) suite_->ReleaseObject(ref);
  }

  const DRAWBOT_SupplierSuite1* suite_;
  Block* block_;
};

class DRAWBOT_PathP : public SharedRefImpl<DRAWBOT_PathRef> {
 public:
  DRAWBOT_PathP(const DRAWBOT_SupplierSuite1* suite, DRAWBOT_SupplierRef supplier);
  // Replaces the held path with a new empty one, then releases the old one.
  void New();

 private:
  DRAWBOT_SupplierRef supplier_;
};

class DRAWBOT_PenP : public SharedRefImpl<DRAWBOT_PenRef> {
 public:
  DRAWBOT_PenP(const DRAWBOT_SupplierSuite1* suite, DRAWBOT_SupplierRef supplier,
               const DRAWBOT_ColorRGBA* color, float size);
};

// Acquires the draw, supplier, surface and path suites (version 1) into *suites. On failure
// the suites already acquired are given back, *suites is cleared, and the result is that of
// AEFX_AcquireSuite (PF_Err_BAD_CALLBACK_PARAM, with the host's error message set).
PF_Err AEFX_AcquireDrawbotSuites(PF_InData* in_data, PF_OutData* out_data, DRAWBOT_Suites* suites);
// Gives all four back; the first failure is the result.
PF_Err AEFX_ReleaseDrawbotSuites(PF_InData* in_data, PF_OutData* out_data);
