// The renderer's public C API, as far as this project uses it.
//
// Our own stand-in for the 7.1-series SDK header: same names, argument types, struct layouts,
// constants and callback macros, so that code written against it builds unchanged against the
// real SDK. Every function is C linkage; every value type is trivially copyable. Where the real
// header is strict (const-ness, value types left uninitialised by their default constructors),
// this one is at least as strict.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Linkage
// ---------------------------------------------------------------------------------------------
// The renderer's library exports its functions; everything built against it imports them.
// STANDIN_BUILDING_AI is defined only while the stand-in library itself is compiled.
#if defined(_WIN32)
#define AI_EXPORT_LIB __declspec(dllexport)
#if defined(STANDIN_BUILDING_AI)
#define AI_API __declspec(dllexport)
#else
#define AI_API __declspec(dllimport)
#endif
#else
#define AI_EXPORT_LIB __attribute__((visibility("default")))
#define AI_API __attribute__((visibility("default")))
#endif

#if defined(__GNUC__)
#define AI_PRINTF_ARGS(fmt, first) __attribute__((format(printf, fmt, first)))
#define AI_PURE __attribute__((pure))
#else
#define AI_PRINTF_ARGS(fmt, first)
#define AI_PURE
#endif

// Several C-linkage functions return C++ value types (AtRGB, AtVector, AtString, AtMatrix). As
// the real header does, the diagnostics this raises are switched off for these declarations
// only, and back on at the end of the header.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#elif defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4190)
#endif

// The renderer version the stand-in plays.
#define AI_VERSION "7.1.2.0"
#define AI_MAXSIZE_VERSION 32

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------
#define AI_NODE_DRIVER 0x0040

#define AI_TYPE_BYTE 0x00
#define AI_TYPE_INT 0x01
#define AI_TYPE_UINT 0x02
#define AI_TYPE_BOOLEAN 0x03
#define AI_TYPE_FLOAT 0x04
#define AI_TYPE_RGB 0x05
#define AI_TYPE_RGBA 0x06
#define AI_TYPE_VECTOR 0x07
#define AI_TYPE_VECTOR2 0x09
#define AI_TYPE_STRING 0x0A
#define AI_TYPE_POINTER 0x0B
#define AI_TYPE_NODE 0x0C
#define AI_TYPE_ARRAY 0x0D
#define AI_TYPE_MATRIX 0x0E
#define AI_TYPE_ENUM 0x0F
#define AI_TYPE_CLOSURE 0x10
#define AI_TYPE_USHORT 0x11
#define AI_TYPE_HALF 0x12
#define AI_TYPE_UNDEFINED 0xFF
#define AI_TYPE_NONE 0xFF

// ---------------------------------------------------------------------------------------------
// Opaque handles
// ---------------------------------------------------------------------------------------------
struct AtNode;
struct AtList;
struct AtNodeEntry;
struct AtUserParamEntry;
struct AtOutputIterator;
struct AtAOVSampleIterator;
class AtUniverse;
class AtRenderSession;

// ---------------------------------------------------------------------------------------------
// Interned strings
// ---------------------------------------------------------------------------------------------
extern "C" AI_API const char* AiCreateAtStringData_private(const char* str);

struct AtString {
  AtString() = default;
  explicit AtString(const char* str) : data(AiCreateAtStringData_private(str)) {}

  const char* c_str() const { return data; }
  size_t length() const {
    size_t n = 0;
    if (data != nullptr) {
      while (data[n] != '\0') ++n;
    }
    return n;
  }
  bool empty() const { return data == nullptr || data[0] == '\0'; }
  operator const char*() const { return data; }  // NOLINT(google-explicit-constructor)
  bool operator==(const AtString& other) const { return data == other.data; }
  bool operator!=(const AtString& other) const { return data != other.data; }

 private:
  const char* data = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Value types
// ---------------------------------------------------------------------------------------------
// Default construction leaves every member uninitialised, as in the real header: value-initialise
// (`AtRGB c{}`) or give the components.
struct AtRGB {
  float r, g, b;
  AtRGB() = default;
  AtRGB(float r_, float g_, float b_) : r(r_), g(g_), b(b_) {}
};

struct AtRGBA {
  float r, g, b, a;
  AtRGBA() = default;
  AtRGBA(float r_, float g_, float b_, float a_) : r(r_), g(g_), b(b_), a(a_) {}
  AtRGBA(const AtRGB& rgb, float a_ = 1.0f)  // NOLINT(google-explicit-constructor)
      : r(rgb.r), g(rgb.g), b(rgb.b), a(a_) {}
};

struct AtVector {
  float x, y, z;
  AtVector() = default;
  AtVector(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
};

// Row-vector convention: v' = v × M; translation sits in row 3.
struct AtMatrix {
  float data[4][4];
  float* operator[](int row) { return data[row]; }
  const float* operator[](int row) const { return data[row]; }
};

// Inclusive pixel bounds.
struct AtBBox2 {
  int minx, miny, maxx, maxy;
  AtBBox2() = default;
  AtBBox2(int minx_, int miny_, int maxx_, int maxy_)
      : minx(minx_), miny(miny_), maxx(maxx_), maxy(maxy_) {}
};

struct AtChannelLayout {
  uint8_t channel_type;
  uint8_t type;
  size_t x_stride;
  size_t y_stride;
  AtChannelLayout(uint8_t channel_type_, uint8_t type_, size_t x_stride_, size_t y_stride_)
      : channel_type(channel_type_), type(type_), x_stride(x_stride_), y_stride(y_stride_) {}
};

// ---------------------------------------------------------------------------------------------
// Plug-in records
// ---------------------------------------------------------------------------------------------
struct AtNodeLib {
  int node_type;
  uint8_t output_type;
  const char* name;
  const void* methods;
  char version[AI_MAXSIZE_VERSION];
};

struct AtCommonMethods {
  bool (*PluginInitialize)(void** plugin_data);
  void (*PluginCleanup)(void* plugin_data);
  void (*Parameters)(AtList* params, AtNodeEntry* nentry);
  void (*Initialize)(AtRenderSession* render_session, AtNode* node);
  void (*Update)(AtRenderSession* render_session, AtNode* node);
  void (*Finish)(AtNode* node);
};

struct AtNodeMethods {
  const AtCommonMethods* cmethods;
  const void* dmethods;
};

struct AtDriverNodeMethods {
  bool (*DriverSupportsPixelType)(const AtNode* node, uint8_t pixel_type);
  const char** (*DriverExtension)();
  void (*DriverOpen)(AtNode* node, AtOutputIterator* iterator, AtBBox2 display_window,
                     AtBBox2 data_window, int bucket_size);
  bool (*DriverNeedsBucket)(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x,
                            int bucket_size_y, uint16_t tid);
  void (*DriverPrepareBucket)(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x,
                              int bucket_size_y, uint16_t tid);
  void (*DriverProcessBucket)(AtNode* node, AtOutputIterator* iterator,
                              AtAOVSampleIterator* sample_iterator, int bucket_xo, int bucket_yo,
                              int bucket_size_x, int bucket_size_y, uint16_t tid);
  void (*DriverWriteBucket)(AtNode* node, AtOutputIterator* iterator,
                            AtAOVSampleIterator* sample_iterator, int bucket_xo, int bucket_yo,
                            int bucket_size_x, int bucket_size_y);
  void (*DriverClose)(AtNode* node, AtOutputIterator* iterator);
};

// ---------------------------------------------------------------------------------------------
// Callback macros
// ---------------------------------------------------------------------------------------------
#define node_parameters static void Parameters(AtList* params, AtNodeEntry* nentry)
#define node_initialize static void Initialize(AtRenderSession* render_session, AtNode* node)
#define node_update static void Update(AtRenderSession* render_session, AtNode* node)
#define node_finish static void Finish(AtNode* node)

#define driver_supports_pixel_type \
  static bool DriverSupportsPixelType(const AtNode* node, uint8_t pixel_type)
#define driver_extension static const char** DriverExtension()
#define driver_open                                                                        \
  static void DriverOpen(AtNode* node, AtOutputIterator* iterator, AtBBox2 display_window, \
                         AtBBox2 data_window, int bucket_size)
#define driver_needs_bucket                                                                    \
  static bool DriverNeedsBucket(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x, \
                                int bucket_size_y, uint16_t tid)
#define driver_prepare_bucket                                                                    \
  static void DriverPrepareBucket(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x, \
                                  int bucket_size_y, uint16_t tid)
#define driver_process_bucket                                                         \
  static void DriverProcessBucket(                                                    \
      AtNode* node, AtOutputIterator* iterator, AtAOVSampleIterator* sample_iterator, \
      int bucket_xo, int bucket_yo, int bucket_size_x, int bucket_size_y, uint16_t tid)
#define driver_write_bucket                                                          \
  static void DriverWriteBucket(AtNode* node, AtOutputIterator* iterator,            \
                                AtAOVSampleIterator* sample_iterator, int bucket_xo, \
                                int bucket_yo, int bucket_size_x, int bucket_size_y)
#define driver_close static void DriverClose(AtNode* node, AtOutputIterator* iterator)

#define node_loader extern "C" AI_EXPORT_LIB bool NodeLoader(int i, AtNodeLib* node)

#define AI_DRIVER_NODE_EXPORT_METHODS(tag)                                                \
  node_parameters;                                                                        \
  node_initialize;                                                                        \
  node_update;                                                                            \
  node_finish;                                                                            \
  driver_supports_pixel_type;                                                             \
  driver_extension;                                                                       \
  driver_open;                                                                            \
  driver_needs_bucket;                                                                    \
  driver_prepare_bucket;                                                                  \
  driver_process_bucket;                                                                  \
  driver_write_bucket;                                                                    \
  driver_close;                                                                           \
  static const AtCommonMethods ai_common_mtds = {nullptr,    nullptr, Parameters,         \
                                                 Initialize, Update,  Finish};            \
  static const AtDriverNodeMethods ai_driver_mtds = {                                     \
      DriverSupportsPixelType, DriverExtension,     DriverOpen,        DriverNeedsBucket, \
      DriverPrepareBucket,     DriverProcessBucket, DriverWriteBucket, DriverClose};      \
  static const AtNodeMethods ai_node_mtds = {&ai_common_mtds, &ai_driver_mtds};           \
  const AtNodeMethods* tag = &ai_node_mtds

// ---------------------------------------------------------------------------------------------
// Parameter declaration
// ---------------------------------------------------------------------------------------------
extern "C" {
AI_API void AiNodeParamInt(AtList* params, int varoffset, const char* pname, int pdefault);
AI_API void AiNodeParamBool(AtList* params, int varoffset, const char* pname, bool pdefault);
AI_API void AiNodeParamFlt(AtList* params, int varoffset, const char* pname, float pdefault);
AI_API void AiNodeParamStr(AtList* params, int varoffset, const char* pname, const char* pdefault);
AI_API void AiNodeParamEnum(AtList* params, int varoffset, const char* pname, int pdefault,
                            const char** enum_type);
}

#define AiParameterInt(n, c) AiNodeParamInt(params, -1, n, c)
#define AiParameterBool(n, c) AiNodeParamBool(params, -1, n, c)
#define AiParameterFlt(n, c) AiNodeParamFlt(params, -1, n, c)
#define AiParameterStr(n, c) AiNodeParamStr(params, -1, n, c)
#define AiParameterEnum(n, c, e) AiNodeParamEnum(params, -1, n, c, e)

// ---------------------------------------------------------------------------------------------
// Nodes, options and universes
// ---------------------------------------------------------------------------------------------
extern "C" {
AI_API int AiNodeGetInt(const AtNode* node, AtString param);
AI_API bool AiNodeGetBool(const AtNode* node, AtString param);
AI_API float AiNodeGetFlt(const AtNode* node, AtString param);
AI_API AtRGB AiNodeGetRGB(const AtNode* node, AtString param);
AI_API AtString AiNodeGetStr(const AtNode* node, AtString param);
AI_API void* AiNodeGetPtr(const AtNode* node, AtString param);
AI_API const char* AiNodeGetName(const AtNode* node);
AI_API AtUniverse* AiNodeGetUniverse(const AtNode* node);
AI_API AtNode* AiUniverseGetOptions(const AtUniverse* universe);
// A null universe means the default one.
AI_API AtNode* AiNodeLookUpByName(const AtUniverse* universe, const AtString name,
                                  const AtNode* parent = nullptr);

// Node types. Null when no type of that name is known (the stand-in knows the types of loaded
// plug-ins only). The file name is the plug-in library the type came from.
AI_API const AtNodeEntry* AiNodeEntryLookUp(const AtString name);
AI_API const char* AiNodeEntryGetName(const AtNodeEntry* nentry);
AI_API const char* AiNodeEntryGetFilename(const AtNodeEntry* nentry);

// User values, as a host or a set-up script adds them. Declarations: "constant INT",
// "constant BOOL", "constant FLOAT", "constant RGB", "constant STRING". False when the name is
// taken or the declaration is not understood.
AI_API bool AiNodeDeclare(AtNode* node, const AtString param, const char* declaration);
// Null when the node has no user value of that name.
AI_API const AtUserParamEntry* AiNodeLookUpUserParameter(const AtNode* node, const AtString param);
AI_API void AiNodeSetInt(AtNode* node, const AtString param, int val);
AI_API void AiNodeSetBool(AtNode* node, const AtString param, bool val);
AI_API void AiNodeSetFlt(AtNode* node, const AtString param, float val);
AI_API void AiNodeSetRGB(AtNode* node, const AtString param, float r, float g, float b);
AI_API void AiNodeSetStr(AtNode* node, const AtString param, const AtString str);
}

// ---------------------------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------------------------
extern "C" {
AI_API void AiDriverInitialize(AtNode* node, bool supports_multiple_outputs);
AI_API void AiDriverGetMatrices(AtMatrix& world_to_camera, AtMatrix& world_to_screen);
AI_API bool AiOutputIteratorGetNext(AtOutputIterator* iter, AtString* output_name, int* pixel_type,
                                    const void** bucket_data);
AI_API void AiOutputIteratorReset(AtOutputIterator* iter);
}

// ---------------------------------------------------------------------------------------------
// Colour management
// ---------------------------------------------------------------------------------------------
extern "C" {
AI_API void AiColorManagerGetDefaults(AtNode* color_manager, AtString& sRGB, AtString& linear);
// With no layouts, `src` is one pixel whose first three floats (red, green, blue) are converted
// in place: nothing past them is read or written.
AI_API bool AiColorManagerTransform(AtNode* color_manager, AtString color_space,
                                    bool is_output = true, bool dither = false,
                                    const AtBBox2* roi = nullptr, void* src = nullptr,
                                    const AtChannelLayout* src_layout = nullptr,
                                    void* dst = nullptr,
                                    const AtChannelLayout* dst_layout = nullptr);
}

// ---------------------------------------------------------------------------------------------
// Maths, quantisation, memory, log
// ---------------------------------------------------------------------------------------------
extern "C" {
// Applies the upper 3×3 of the matrix (no translation, no divide).
AI_API AtVector AiM4VectorByMatrixMult(const AtMatrix& m, const AtVector& v);
// Pure: the result depends on the arguments alone.
AI_API uint8_t AiQuantize8bit(int x, int y, int i, float value, bool dither) AI_PURE;
AI_API void* AiMalloc(size_t size);
AI_API void AiFree(void* ptr);
AI_API void AiMsgInfo(const char* format, ...) AI_PRINTF_ARGS(1, 2);
AI_API void AiMsgWarning(const char* format, ...) AI_PRINTF_ARGS(1, 2);
AI_API void AiMsgError(const char* format, ...) AI_PRINTF_ARGS(1, 2);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(_MSC_VER)
#pragma warning(pop)
#endif
