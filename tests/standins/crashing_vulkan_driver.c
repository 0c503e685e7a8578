/* A Vulkan driver that crashes as soon as the system's Vulkan loader starts
 * it, as a broken GPU driver does: the recogniser on it must still give its
 * transcript, from a second run on the CPU. Named to the loader by a driver
 * manifest in VK_DRIVER_FILES (VK_ICD_FILENAMES for older loaders). */
#include <stdint.h>
#include <stdlib.h>

__attribute__((visibility("default"))) int32_t vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t* version) {
  (void)version;
  abort();
}

__attribute__((visibility("default"))) void* vk_icdGetInstanceProcAddr(void* instance, const char* name) {
  (void)instance;
  (void)name;
  abort();
}
