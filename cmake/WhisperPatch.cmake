# Changes to the pinned whisper.cpp source, made once after the fetch.
# Run with cmake -P; -DSOURCE (the source folder). Each change replaces one
# exact passage and fails when the passage is missing, so a new source cannot
# slip through unchanged; a passage changed already is left as it is.
if(NOT DEFINED SOURCE)
  message(FATAL_ERROR "WhisperPatch.cmake: SOURCE is not set")
endif()

# change(<file> <marker> <old> <new>): <marker> is a text only <new> holds.
function(change file marker old new)
  set(path "${SOURCE}/${file}")
  file(READ "${path}" text)
  string(FIND "${text}" "${marker}" done)
  if(NOT done EQUAL -1)
    return()
  endif()
  string(FIND "${text}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "WhisperPatch.cmake: ${file} does not hold the passage to change:\n${old}")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

# Only the CPU variants named in GGML_CPU_VARIANT_LIST (comma-separated) are
# built: each is a full compile of the CPU kernels.
change(ggml/src/CMakeLists.txt "GGML_CPU_VARIANT_LIST"
"function(ggml_add_cpu_backend_variant tag_name)
"
"function(ggml_add_cpu_backend_variant tag_name)
    if (DEFINED GGML_CPU_VARIANT_LIST)
        string(REPLACE \",\" \";\" wanted \"\${GGML_CPU_VARIANT_LIST}\")
        if (NOT tag_name IN_LIST wanted)
            return()
        endif()
    endif()
")

# Backends load from the program's own folder only: a library that happens to
# lie in the working folder (a download folder, a shared drive) is not code of
# ours.
change(ggml/src/ggml-backend-reg.cpp "from the program's own folder only"
"        search_paths.push_back(get_executable_path());
        search_paths.push_back(fs::current_path());
"
"        // from the program's own folder only, never the working folder
        search_paths.push_back(get_executable_path());
")

# A processor may offer AVX or AVX-512 while the system does not save those
# registers (XCR0); their instructions then fault. Such a variant scores 0.
change(ggml/src/ggml-cpu/arch/x86/cpu-feats.cpp "os_saves_state"
"static int ggml_backend_cpu_x86_score() {
    // FIXME: this does not check for OS support

    int score = 1;
    cpuid_x86 is;
"
"static bool os_saves_state(unsigned long long mask) {
    cpuid_x86 is;
    if (!is.OSXSAVE()) { return false; }
#ifdef _MSC_VER
    const unsigned long long xcr0 = _xgetbv(0);
#else
    unsigned int lo = 0, hi = 0;
    __asm__ volatile(\"xgetbv\" : \"=a\"(lo), \"=d\"(hi) : \"c\"(0));
    const unsigned long long xcr0 = ((unsigned long long) hi << 32) | lo;
#endif
    return (xcr0 & mask) == mask;
}

static int ggml_backend_cpu_x86_score() {
    int score = 1;
    cpuid_x86 is;

#if defined(GGML_AVX) || defined(GGML_AVX2) || defined(GGML_FMA) || defined(GGML_F16C)
    if (!os_saves_state(0x6)) { return 0; }  // SSE and AVX state
#endif
#ifdef GGML_AVX512
    if (!os_saves_state(0xE6)) { return 0; }  // and the opmask and upper ZMM state
#endif
#ifdef GGML_AMX_INT8
    if (!os_saves_state(0x60000)) { return 0; }  // the tile state
#endif
")

# Without any CPU backend whisper-cli would crash at its first use; it says
# so and ends instead.
change(examples/cli/cli.cpp "no CPU backend could be loaded"
"int main(int argc, char ** argv) {
    ggml_backend_load_all();
"
"int main(int argc, char ** argv) {
    ggml_backend_load_all();
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
        fprintf(stderr, \"error: no CPU backend could be loaded: the ggml-cpu libraries beside whisper-cli \"
                        \"are missing, damaged or none suits this processor\\n\");
        return 4;
    }
")

# Debian 12's Vulkan headers (1.3.239) lack VK_EXT_layer_settings, which
# configures only the validation layers of a debug build; the instance is
# created without it.
change(ggml/src/ggml-vulkan/ggml-vulkan.cpp "without layer settings"
"    VkBool32 enable_best_practice = layer_settings;
    std::vector<vk::LayerSettingEXT> settings = {
        {
            \"VK_LAYER_KHRONOS_validation\",
            \"validate_best_practices\",
            vk::LayerSettingTypeEXT::eBool32,
            1,
            &enable_best_practice
        },
    };
    vk::LayerSettingsCreateInfoEXT layer_setting_info(settings);
    vk::InstanceCreateInfo instance_create_info(vk::InstanceCreateFlags{}, &app_info, layers, extensions, &layer_setting_info);
"
"    // without layer settings: they only tune the validation layers
    vk::InstanceCreateInfo instance_create_info(vk::InstanceCreateFlags{}, &app_info, layers, extensions);
")

# GGML_DISABLE_VULKAN, which ggml honours only when Vulkan is linked in,
# also keeps the loadable Vulkan backend from loading: a run forced onto the
# CPU then never enters the GPU driver that failed it.
change(ggml/src/ggml-backend-reg.cpp "keeps a CPU run off the GPU driver"
"    ggml_backend_load_best(\"vulkan\", silent, dir_path);
"
"    if (getenv(\"GGML_DISABLE_VULKAN\") == nullptr) {  // keeps a CPU run off the GPU driver
        ggml_backend_load_best(\"vulkan\", silent, dir_path);
    }
")

# The shaders compile to the same SPIR-V for every target: a cross build takes
# the sources that the native build generated (GGML_VULKAN_SHADERS_FROM)
# instead of building the generator and running glslc a second time.
change(ggml/src/ggml-vulkan/CMakeLists.txt "GGML_VULKAN_SHADERS_FROM"
"    include(ExternalProject)

    if (CMAKE_CROSSCOMPILING)
"
"    if (GGML_VULKAN_SHADERS_FROM)
        file(GLOB _ggml_vk_shader_files \"\${CMAKE_CURRENT_SOURCE_DIR}/vulkan-shaders/*.comp\")
        set(_ggml_vk_sources \"\${GGML_VULKAN_SHADERS_FROM}/ggml-vulkan-shaders.hpp\")
        foreach (file_full \${_ggml_vk_shader_files})
            get_filename_component(file \${file_full} NAME)
            list(APPEND _ggml_vk_sources \"\${GGML_VULKAN_SHADERS_FROM}/\${file}.cpp\")
        endforeach()
        foreach (generated \${_ggml_vk_sources})
            if (NOT EXISTS \"\${generated}\")
                message(FATAL_ERROR \"GGML_VULKAN_SHADERS_FROM lacks \${generated}\")
            endif()
        endforeach()
        target_sources(ggml-vulkan PRIVATE \${_ggml_vk_sources})
        target_include_directories(ggml-vulkan PRIVATE \"\${GGML_VULKAN_SHADERS_FROM}\")
        return()
    endif()

    include(ExternalProject)

    if (CMAKE_CROSSCOMPILING)
")

# The generator writes each shader's SPIR-V as a list of numbers, which takes
# a compiler minutes and gigabytes for the largest file (167 MB of text); as
# a string literal it takes seconds, and both builds compile these files.
change(ggml/src/ggml-vulkan/vulkan-shaders/vulkan-shaders-gen.cpp "a string literal reads faster"
[=[
            src << "const unsigned char " << name << "_data[" << data.size() << "] = {\n" << std::hex;
            auto bytes = reinterpret_cast<const uint8_t*>(data.data());
            for (size_t i = 0; i < data.size(); ++i) {
                src << "0x" << static_cast<int>(bytes[i]) << ",";
                if ((i + 1) % 12 == 0) src << "\n";
            }
            src << std::dec << "\n};\n\n";
]=]
[=[
            // a string literal reads faster than a list of numbers; its NUL
            // lies past _len, and Vulkan reads the code as 32-bit words
            src << "alignas(4) const unsigned char " << name << "_data[" << data.size() + 1 << "] =\n\"";
            static const char digits[] = "0123456789abcdef";
            auto bytes = reinterpret_cast<const uint8_t*>(data.data());
            for (size_t i = 0; i < data.size(); ++i) {
                src << "\\x" << digits[bytes[i] >> 4] << digits[bytes[i] & 15];
                if ((i + 1) % 64 == 0 && i + 1 < data.size()) src << "\"\n\"";
            }
            src << "\";\n\n";
]=])
