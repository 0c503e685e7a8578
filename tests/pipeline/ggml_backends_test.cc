// Runs the recogniser's operations on the bundled Vulkan backend and on its
// CPU backend, from the same inputs, and compares the results: a wrong
// shader gives a wrong transcript, where "it ran" would pass.
//
// Usage: ggml_backends_test <folder with the bundled ggml libraries>
// Exit 0: every operation agrees within its tolerance; 1: a result differs,
// or an operation is not run on Vulkan; 77: no Vulkan device.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

// Builds one operation's graph from its inputs, made in ctx.
using BuildOp = std::function<ggml_tensor*(ggml_context* ctx, std::vector<ggml_tensor*>& inputs)>;

struct OpCase {
  const char* name;
  double max_nmse;  // as close as the two backends' arithmetic allows
  BuildOp build;
};

// Fills every input with the same values on each backend: uniform in
// [-1, 1], quantised or halved as the tensor's type asks.
void fill(ggml_tensor* t, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const int64_t n = ggml_nelements(t);
  std::vector<float> values(static_cast<size_t>(n));
  for (auto& v : values) v = uniform(random);
  std::vector<uint8_t> bytes(ggml_nbytes(t));
  switch (t->type) {
    case GGML_TYPE_F32:
      std::memcpy(bytes.data(), values.data(), bytes.size());
      break;
    case GGML_TYPE_F16:
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
      break;
    default:
      ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, n / t->ne[0], t->ne[0], nullptr);
      break;
  }
  ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

struct Result {
  std::vector<float> values;
  int64_t row = 0;  // elements per row
  bool on_backend = true;
  std::string error;
};

// Every graph's tensors stay until the end: the Vulkan backend resets the
// last graph's commands only when the next one starts, and lavapipe then
// still reads the buffers those commands used.
struct Kept {
  std::vector<ggml_context*> contexts;
  std::vector<ggml_backend_buffer_t> buffers;
  ~Kept() {
    for (auto* b : buffers) ggml_backend_buffer_free(b);
    for (auto* c : contexts) ggml_free(c);
  }
};

Result run(ggml_backend_t backend, const OpCase& op, Kept& kept) {
  Result result;
  ggml_init_params params{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  kept.contexts.push_back(ctx);
  std::vector<ggml_tensor*> inputs;
  ggml_tensor* out = op.build(ctx, inputs);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (!buffer) {
    result.error = "cannot allocate the tensors";
    return result;
  }
  kept.buffers.push_back(buffer);
  for (size_t i = 0; i < inputs.size(); ++i) fill(inputs[i], 1234u + static_cast<unsigned>(i));
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    if (!ggml_backend_supports_op(backend, node)) {
      result.on_backend = false;
      result.error = std::string("does not run ") + ggml_op_desc(node);
    }
  }
  if (result.on_backend) {
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {
      result.error = "the computation failed";
    } else {
      result.values.resize(static_cast<size_t>(ggml_nelements(out)));
      ggml_backend_tensor_get(out, result.values.data(), 0, result.values.size() * sizeof(float));
      result.row = out->ne[0];
    }
  }
  return result;
}

// Normalised mean squared error of got against want.
double nmse(const std::vector<float>& want, const std::vector<float>& got) {
  double error = 0, norm = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = static_cast<double>(want[i]) - got[i];
    if (!std::isfinite(got[i])) return INFINITY;
    error += d * d;
    norm += static_cast<double>(want[i]) * want[i];
  }
  return norm == 0 ? error : error / norm;
}

ggml_tensor* input(ggml_context* ctx, std::vector<ggml_tensor*>& inputs, ggml_type type, int64_t n0, int64_t n1,
                   int64_t n2 = 1) {
  ggml_tensor* t = ggml_new_tensor_3d(ctx, type, n0, n1, n2);
  inputs.push_back(t);
  return t;
}

// The operations of whisper's encoder and decoder, at small shapes whose row
// lengths are the model's (a multiple of the quantisation block, 64-wide heads).
std::vector<OpCase> cases() {
  return {
      {"mul_mat q5_0 weights", 5e-4,
       [](ggml_context* c, auto& in) {
         return ggml_mul_mat(c, input(c, in, GGML_TYPE_Q5_0, 256, 96), input(c, in, GGML_TYPE_F32, 256, 40));
       }},
      {"mul_mat q5_0 weights, one column (decoding)", 5e-4,
       [](ggml_context* c, auto& in) {
         return ggml_mul_mat(c, input(c, in, GGML_TYPE_Q5_0, 256, 96), input(c, in, GGML_TYPE_F32, 256, 1));
       }},
      {"mul_mat f16 weights", 5e-4,
       [](ggml_context* c, auto& in) {
         return ggml_mul_mat(c, input(c, in, GGML_TYPE_F16, 256, 96), input(c, in, GGML_TYPE_F32, 256, 40));
       }},
      {"flash attention", 5e-4,
       [](ggml_context* c, auto& in) {
         ggml_tensor* q = input(c, in, GGML_TYPE_F32, 64, 32, 4);
         ggml_tensor* k = input(c, in, GGML_TYPE_F16, 64, 256, 4);
         ggml_tensor* v = input(c, in, GGML_TYPE_F16, 64, 256, 4);
         ggml_tensor* out = ggml_flash_attn_ext(c, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
         ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
         return out;
       }},
      {"convolution (stride 1 and 2)", 5e-4,
       [](ggml_context* c, auto& in) {
         ggml_tensor* mel = input(c, in, GGML_TYPE_F32, 200, 16);
         ggml_tensor* first = ggml_gelu(c, ggml_conv_1d_ph(c, input(c, in, GGML_TYPE_F16, 3, 16, 32), mel, 1, 1));
         return ggml_conv_1d_ph(c, input(c, in, GGML_TYPE_F16, 3, 32, 32), first, 2, 1);
       }},
      {"layer norm", 1e-6,
       [](ggml_context* c, auto& in) {
         ggml_tensor* x = input(c, in, GGML_TYPE_F32, 1280, 24);
         return ggml_add(c, ggml_mul(c, ggml_norm(c, x, 1e-5f), input(c, in, GGML_TYPE_F32, 1280, 1)),
                         input(c, in, GGML_TYPE_F32, 1280, 1));
       }},
      {"gelu", 1e-5,
       [](ggml_context* c, auto& in) { return ggml_gelu(c, ggml_scale(c, input(c, in, GGML_TYPE_F32, 1280, 24), 3.0f)); }},
      {"soft_max with a mask", 1e-6,
       [](ggml_context* c, auto& in) {
         ggml_tensor* x = input(c, in, GGML_TYPE_F32, 448, 16, 4);
         return ggml_soft_max_ext(c, x, input(c, in, GGML_TYPE_F32, 448, 16), 0.125f, 0.0f);
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ggml_backends_test <folder with the ggml libraries>\n");
    return 2;
  }
  ggml_backend_load_all_from_path(argv[1]);
  ggml_backend_dev_t cpu_device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_dev_t gpu_device = nullptr;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t d = ggml_backend_dev_get(i);
    if (std::strncmp(ggml_backend_dev_name(d), "Vulkan", 6) == 0 && !gpu_device) gpu_device = d;
  }
  if (!cpu_device) {
    std::fprintf(stderr, "FAIL: no CPU backend in %s\n", argv[1]);
    return 1;
  }
  if (!gpu_device) {
    std::printf("no Vulkan device\n");
    return 77;
  }
  std::printf("comparing %s (%s) with %s\n", ggml_backend_dev_name(gpu_device),
              ggml_backend_dev_description(gpu_device), ggml_backend_dev_name(cpu_device));
  ggml_backend_t cpu = ggml_backend_dev_init(cpu_device, nullptr);
  ggml_backend_t gpu = ggml_backend_dev_init(gpu_device, nullptr);
  if (!cpu || !gpu) {
    std::fprintf(stderr, "FAIL: cannot start the backends\n");
    return 1;
  }

  int failures = 0;
  auto kept = std::make_unique<Kept>();
  for (const OpCase& op : cases()) {
    const Result want = run(cpu, op, *kept);
    const Result got = run(gpu, op, *kept);
    if (!want.error.empty() || !got.error.empty() || want.values.size() != got.values.size()) {
      std::printf("FAIL %s: CPU: %s; Vulkan: %s\n", op.name, want.error.empty() ? "ok" : want.error.c_str(),
                  got.error.empty() ? "ok" : got.error.c_str());
      ++failures;
      continue;
    }
    const double error = nmse(want.values, got.values);
    // The comparison must be able to fail: the same result off by one row,
    // the kind of indexing fault a shader has, is far past the tolerance.
    std::vector<float> shifted = got.values;
    const auto row = static_cast<size_t>(got.row) < shifted.size() ? got.row : 1;
    std::rotate(shifted.begin(), shifted.begin() + row, shifted.end());
    const double shifted_error = nmse(want.values, shifted);
    const bool ok = error <= op.max_nmse && shifted_error > op.max_nmse;
    std::printf("%s %s: NMSE %.3g (tolerance %.0e; one row off: %.3g)\n", ok ? "ok  " : "FAIL", op.name, error,
                op.max_nmse, shifted_error);
    failures += !ok;
  }
  kept.reset();
  ggml_backend_free(gpu);
  ggml_backend_free(cpu);
  return failures == 0 ? 0 : 1;
}
