// The plug-in's entry point and the driver's method table, as the renderer sees them after
// loading the built library.
#include <gtest/gtest.h>

#include <cstring>

#include "driver_scene.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvend_test {
namespace {

using NodeLoaderFn = bool (*)(int, AtNodeLib*);

NodeLoaderFn plugin_node_loader() {
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(ORVEND_PLUGIN_FILE);
  EXPECT_NE(library, nullptr) << "LoadLibrary failed with error " << GetLastError();
  if (library == nullptr) return nullptr;
  FARPROC symbol = GetProcAddress(library, "NodeLoader");
#else
  void* library = dlopen(ORVEND_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << dlerror();
  if (library == nullptr) return nullptr;
  void* symbol = dlsym(library, "NodeLoader");
#endif
  EXPECT_NE(symbol, nullptr) << "NodeLoader is not exported";
  NodeLoaderFn loader = nullptr;
  std::memcpy(&loader, &symbol, sizeof loader);
  return loader;
}

TEST(NodeLoader, DescribesOneDriverNodeType) {
  const NodeLoaderFn loader = plugin_node_loader();
  ASSERT_NE(loader, nullptr);

  AtNodeLib record;
  std::memset(&record, 0xAB, sizeof record);
  ASSERT_TRUE(loader(0, &record));
  EXPECT_EQ(record.node_type, 0x40);
  EXPECT_EQ(record.output_type, 0xFF);
  ASSERT_NE(record.name, nullptr);
  EXPECT_STREQ(record.name, "styleTransfer");
  EXPECT_STREQ(record.version, "7.1.2.0");
  ASSERT_NE(record.methods, nullptr);

  // Any other index: false, and the record is not touched.
  for (int index : {1, 2, -1}) {
    AtNodeLib untouched;
    std::memset(&untouched, 0x5C, sizeof untouched);
    AtNodeLib before;
    std::memcpy(&before, &untouched, sizeof before);
    EXPECT_FALSE(loader(index, &untouched)) << "index " << index;
    EXPECT_EQ(std::memcmp(&before, &untouched, sizeof before), 0) << "index " << index;
  }

  // The renderer's loader registered the same description from the same library.
  load_driver_plugin();
  const AtNodeLib* registered = standin::node_type("styleTransfer");
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->methods, record.methods);
}

// The slots the renderer calls around a render's work: each answers as a driver that writes no
// file and wants every bucket, and those with nothing to do log nothing and call nothing.
TEST(MethodTable, SlotsAroundTheWorkAnswerAndDoNothingElse) {
  const Scene scene;
  const AtCommonMethods& common = scene.common();
  const AtDriverNodeMethods& driver = scene.methods();
  // No plug-in set-up or clean-up for the renderer to call.
  EXPECT_EQ(common.PluginInitialize, nullptr);
  EXPECT_EQ(common.PluginCleanup, nullptr);
  ASSERT_NE(common.Update, nullptr);
  ASSERT_NE(common.Finish, nullptr);
  ASSERT_NE(driver.DriverPrepareBucket, nullptr);
  ASSERT_NE(driver.DriverProcessBucket, nullptr);
  ASSERT_NE(driver.DriverExtension, nullptr);
  ASSERT_NE(driver.DriverNeedsBucket, nullptr);
  ASSERT_NE(driver.DriverSupportsPixelType, nullptr);

  const standin::LogCapture log;
  common.Update(nullptr, scene.driver);
  driver.DriverPrepareBucket(scene.driver, 0, 0, 64, 64, 0);
  driver.DriverProcessBucket(scene.driver, nullptr, nullptr, 0, 0, 64, 64, 3);
  common.Finish(scene.driver);
  EXPECT_TRUE(log.lines().empty()) << "a slot with nothing to do logged or called the module";

  EXPECT_EQ(driver.DriverExtension(), nullptr);
  EXPECT_TRUE(driver.DriverNeedsBucket(scene.driver, 0, 0, 64, 64, 0));
  EXPECT_TRUE(driver.DriverNeedsBucket(scene.driver, 1920, 1024, 0, 0, 7));
  for (int type = 0; type <= 255; ++type) {
    const bool supported = type >= AI_TYPE_FLOAT && type <= AI_TYPE_VECTOR;
    EXPECT_EQ(driver.DriverSupportsPixelType(scene.driver, static_cast<uint8_t>(type)), supported)
        << "pixel type " << type;
  }
}

TEST(MethodTable, InitializeSwitchesMultipleOutputsOff) {
  const Scene scene;
  ASSERT_FALSE(standin::driver_init_info(scene.driver).called);
  scene.common().Initialize(nullptr, scene.driver);
  const standin::DriverInitInfo info = standin::driver_init_info(scene.driver);
  EXPECT_TRUE(info.called);
  EXPECT_FALSE(info.supports_multiple_outputs);
}

}  // namespace
}  // namespace orvend_test
