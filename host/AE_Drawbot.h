// The host's Drawbot drawing interface: a drawing reference per window, a supplier that makes
// paths and pens, a surface that strokes them, and path building. Coordinates are frame pixels
// as floats; arc angles are degrees.
#pragma once

#include "host/AE_Effect.h"

struct DRAWBOT_OpaqueObject;
using DRAWBOT_ObjectRef = DRAWBOT_OpaqueObject*;
struct DRAWBOT_OpaqueDraw;
using DRAWBOT_DrawRef = DRAWBOT_OpaqueDraw*;
struct DRAWBOT_OpaqueSupplier;
using DRAWBOT_SupplierRef = DRAWBOT_OpaqueSupplier*;
struct DRAWBOT_OpaqueSurface;
using DRAWBOT_SurfaceRef = DRAWBOT_OpaqueSurface*;
// Paths and pens are objects: released through the supplier's ReleaseObject.
using DRAWBOT_PathRef = DRAWBOT_ObjectRef;
using DRAWBOT_PenRef = DRAWBOT_ObjectRef;

struct DRAWBOT_ColorRGBA {
  float red, green, blue, alpha;
};
struct DRAWBOT_PointF32 {
  float x, y;
};

#define kDRAWBOT_DrawSuite "DRAWBOT Draw Suite"
#define kDRAWBOT_SupplierSuite "DRAWBOT Supplier Suite"
#define kDRAWBOT_SurfaceSuite "DRAWBOT Surface Suite"
#define kDRAWBOT_PathSuite "DRAWBOT Path Suite"
constexpr A_long kDRAWBOT_SuiteVersion1 = 1;

struct DRAWBOT_DrawbotSuite1 {
  PF_Err (*GetSupplier)(DRAWBOT_DrawRef ref, DRAWBOT_SupplierRef* supplier);
  PF_Err (*GetSurface)(DRAWBOT_DrawRef ref, DRAWBOT_SurfaceRef* surface);
};

struct DRAWBOT_SupplierSuite1 {
  PF_Err (*NewPen)(DRAWBOT_SupplierRef supplier, const DRAWBOT_ColorRGBA* color, float size,
                   DRAWBOT_PenRef* pen);
  PF_Err (*NewPath)(DRAWBOT_SupplierRef supplier, DRAWBOT_PathRef* path);
  PF_Err (*ReleaseObject)(DRAWBOT_ObjectRef object);
};

struct DRAWBOT_SurfaceSuite1 {
  PF_Err (*StrokePath)(DRAWBOT_SurfaceRef surface, DRAWBOT_PenRef pen, DRAWBOT_PathRef path);
};

struct DRAWBOT_PathSuite1 {
  PF_Err (*MoveTo)(DRAWBOT_PathRef path, float x, float y);
  PF_Err (*LineTo)(DRAWBOT_PathRef path, float x, float y);
  PF_Err (*AddArc)(DRAWBOT_PathRef path, const DRAWBOT_PointF32* center, float radius,
                   float start_angle, float sweep);
  PF_Err (*Close)(DRAWBOT_PathRef path);
};

// The four suites acquired together.
struct DRAWBOT_Suites {
  const DRAWBOT_DrawbotSuite1* drawbot_suiteP;
  const DRAWBOT_SupplierSuite1* supplier_suiteP;
  const DRAWBOT_SurfaceSuite1* surface_suiteP;
  const DRAWBOT_PathSuite1* path_suiteP;
};
