/*
 * Checks shapes and dtypes, then hands raw buffers to the kernels for normalization, rotary
 * position encoding, SiLU gating and attention. When the arrays involved are all bfloat16, their
 * bits mostly go straight to a kernel; otherwise the inputs become float32 copies, the kernel
 * writes float32 and the result is cast to the first operand's dtype. The _into and _part forms
 * write into arrays the caller owns, which lets several calls fill parts of one output. The two
 * attention functions that return an array go through attend, which settles the mask before it
 * picks a kernel.
 */
#include "tensor/fast.h"

#include "tensor/internal/dense_attention.h"
#include "tensor/internal/activation_kernels.h"
#include "tensor/internal/attention_kernels.h"
#include "tensor/internal/dense_product.h"
#include "tensor/internal/fast_kernels.h"
#include "tensor/internal/ops_common.h"
#include "tensor/ops.h"
#include "tensor/parallel.h"

namespace tensor::fast {
namespace {

using detail::throw_invalid;

// Checks that a per-feature parameter is [dim] and of a floating type. Takes the array by
// reference: converted to std::optional<Array> it would be copied, shape and all, in every
// call of a decoding step.
void check_feature_param(std::string_view op, std::string_view name, const Array& p,
                         const Array& x) {
  // The ndim test comes first, so shape(0) is read only from a one-axis array. For x [2, 5, 64]
  // the parameter must be [64]; [1] and [1, 64] are refused, because the kernels receive a bare
  // pointer with x's dim and no length of the parameter's own.
  if (p.ndim() != 1 || p.shape(0) != x.shape(-1)) {
    throw_invalid(op, std::string(name) + " " + format_shape(p.shape()) + " does not match x " +
                          format_shape(x.shape()) + ": it must be [" + std::to_string(x.shape(-1)) +
                          "]");
  }
  detail::require_floating(op, p);
}

// The same for an optional parameter, when given.
void check_feature_param(std::string_view op, std::string_view name,
                         const std::optional<Array>& p, const Array& x) {
  // *p is an Array, so this picks the overload above and does not call itself. An empty optional
  // passes and reaches the kernel as a null pointer.
  if (p) check_feature_param(op, name, *p, x);
}

// A checked parameter as float32, for the float32 kernels.
std::optional<Array> as_float(const std::optional<Array>& p) {
  if (!p) return std::nullopt;
  return astype(*p, Dtype::float32);
}

// Whether x and every parameter given are bfloat16: the kernels then read and write the
// bits as they are, with no float32 copies.
bool all_bfloat16(const Array& x, std::initializer_list<const std::optional<Array>*> params) {
  if (x.dtype() != Dtype::bfloat16) return false;
  for (const std::optional<Array>* p : params) {
    // A missing parameter does not rule out the bfloat16 path, but a float32 weight beside a
    // bfloat16 x does, and then all operands go through float32.
    if (*p && (*p)->dtype() != Dtype::bfloat16) return false;
  }
  return true;
}

// The cast checks nothing, so the caller must already know that the elements are 16 bits wide; a
// float32 array would be read as twice as many unrelated values.
const uint16_t* bits_of(const Array& a) { return static_cast<const uint16_t*>(a.raw_data()); }
uint16_t* bits_of(Array& a) { return static_cast<uint16_t*>(a.raw_data()); }
const uint16_t* bits_or_null(const std::optional<Array>& a) {
  return a ? bits_of(*a) : nullptr;
}

// Callers run this before they read shape(-1) or shape(-2): min_ndim is what makes those axes
// exist.
void require_rows(std::string_view op, const Array& x, int min_ndim) {
  detail::require_floating(op, x);
  if (x.ndim() < min_ndim) {
    throw_invalid(op, "x " + format_shape(x.shape()) + " needs at least " +
                          std::to_string(min_ndim) + " axes");
  }
}

// The pointer belongs to the array inside a, so a must be a named local that outlives the kernel
// call, as wf and bf do below.
const float* data_or_null(const std::optional<Array>& a) { return a ? a->data<float>() : nullptr; }

// The result of a kernel that wrote float32 `out`, in x's dtype.
Array in_dtype_of(const Array& out, const Array& x) {
  // For a 16-bit x this is where the kernel's float32 results are rounded, once, after all its
  // arithmetic.
  return x.dtype() == Dtype::float32 ? out : astype(out, x.dtype());
}

// The rotation works on pairs of features, hence the even count. It may cover less than the last
// axis: with 64 features, dims 32 and 64 pass while 33 and 66 throw.
void check_rope_dims(std::string_view op, int dims, const Array& x) {
  if (dims <= 0 || dims % 2 != 0 || dims > x.shape(-1)) {
    throw_invalid(op, "dims " + std::to_string(dims) +
                          " must be even and within the last axis of x " + format_shape(x.shape()));
  }
}

}  // namespace

Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps) {
  constexpr std::string_view op = "fast::rms_norm";
  require_rows(op, x, 1);
  check_feature_param(op, "weight", weight, x);
  // A row is one vector along the last axis: x [2, 3, 8] has 48 elements and so 6 rows of 8. An
  // empty last axis gives 0 rows instead of a division by zero.
  const int64_t dim = x.shape(-1), rows = dim == 0 ? 0 : x.size() / dim;
  if (all_bfloat16(x, {&weight})) {
    Array out(x.shape(), Dtype::bfloat16);
    kernels::rms_norm(bits_of(x), bits_or_null(weight), rows, dim, eps, bits_of(out));
    return out;
  }
  // float32, float16 and mixed dtypes come here. xf and wf stay in scope until the kernel returns,
  // since it works on pointers into them.
  const Array xf = astype(x, Dtype::float32);
  const auto wf = as_float(weight);
  Array out(x.shape(), Dtype::float32);
  kernels::rms_norm(xf.data<float>(), data_or_null(wf), rows, dim, eps, out.data<float>());
  return in_dtype_of(out, x);
}

Array layer_norm(const Array& x, const std::optional<Array>& weight,
                 const std::optional<Array>& bias, float eps) {
  constexpr std::string_view op = "fast::layer_norm";
  require_rows(op, x, 1);
  check_feature_param(op, "weight", weight, x);
  check_feature_param(op, "bias", bias, x);
  const int64_t dim = x.shape(-1), rows = dim == 0 ? 0 : x.size() / dim;
  // One parameter of another dtype, weight or bias, is enough to send the whole call through
  // float32.
  if (all_bfloat16(x, {&weight, &bias})) {
    Array out(x.shape(), Dtype::bfloat16);
    kernels::layer_norm(bits_of(x), bits_or_null(weight), bits_or_null(bias), rows, dim, eps,
                        bits_of(out));
    return out;
  }
  const Array xf = astype(x, Dtype::float32);
  const auto wf = as_float(weight), bf = as_float(bias);
  Array out(x.shape(), Dtype::float32);
  kernels::layer_norm(xf.data<float>(), data_or_null(wf), data_or_null(bf), rows, dim, eps,
                      out.data<float>());
  return in_dtype_of(out, x);
}

Array rope(const Array& x, int dims, bool traditional, float base, float scale, int64_t offset) {
  constexpr std::string_view op = "fast::rope";
  require_rows(op, x, 2);
  const int64_t dim = x.shape(-1), length = x.shape(-2);
  check_rope_dims(op, dims, x);
  // All axes before the last two collapse into one batch count: x [2, 4, 10, 64] has 5120
  // elements, and 5120 / 640 gives 8 matrices of 10 positions. The test keeps an empty axis from
  // dividing by zero.
  const int64_t batch = length * dim == 0 ? 0 : x.size() / (length * dim);
  if (x.dtype() == Dtype::bfloat16) {
    Array out(x.shape(), Dtype::bfloat16);
    kernels::rope(bits_of(x), batch, length, dim, dims, traditional, base, scale, offset,
                  bits_of(out));
    return out;
  }
  const Array xf = astype(x, Dtype::float32);
  Array out(x.shape(), Dtype::float32);
  kernels::rope(xf.data<float>(), batch, length, dim, dims, traditional, base, scale, offset,
                out.data<float>());
  return in_dtype_of(out, x);
}

Array rms_norm_rope(const Array& x, const std::optional<Array>& weight, float eps, int dims,
                    bool traditional, float base, float scale, int64_t offset) {
  constexpr std::string_view op = "fast::rms_norm_rope";
  require_rows(op, x, 4);
  // require_rows has only ruled out fewer than four axes; this refuses five or more.
  if (x.ndim() != 4) throw_invalid(op, "x " + format_shape(x.shape()) + " must be [B, L, H, D]");
  check_feature_param(op, "weight", weight, x);
  check_rope_dims(op, dims, x);
  if (!all_bfloat16(x, {&weight})) {
    // rope takes positions from the second-to-last axis, so [B, L, H, D] must become [B, H, L, D]
    // before it runs; without the swap, heads would be rotated as if they were positions. Here the
    // normalized values are rounded to x's dtype between the two steps.
    return rope(swapaxes(rms_norm(x, weight, eps), 1, 2), dims, traditional, base, scale, offset);
  }
  // Heads come before positions, the same layout that the two-step path returns.
  Array out({x.shape(0), x.shape(2), x.shape(1), x.shape(3)}, Dtype::bfloat16);
  const kernels::HeadRows rows{.batch = x.shape(0), .length = x.shape(1), .heads = x.shape(2),
                               .dim = x.shape(3), .eps = eps, .dims = dims,
                               .traditional = traditional, .base = base, .scale = scale,
                               .offset = offset};
  kernels::rms_norm_rope(bits_of(x), bits_or_null(weight), rows, bits_of(out));
  return out;
}

// Handles heads [first_head, last_head) of x [B, L, H, D] and places them in out [B, H, capacity,
// D] from index position along the third axis. offset goes to the rotation and position only
// selects the place in out, so the two may differ. Disjoint head ranges address different parts of
// out.
void rms_norm_rope_into(const Array& x, const Array& weight, float eps, int dims,
                        bool traditional, float base, float scale, int64_t offset,
                        int64_t first_head, int64_t last_head, Array& out, int64_t position) {
  constexpr std::string_view op = "fast::rms_norm_rope_into";
  // The ndim tests lead, so the axes read after them exist. The end is exclusive: with 4 new
  // positions and a capacity of 256, position 252 fits and 253 throws.
  if (x.ndim() != 4 || out.ndim() != 4 || out.shape(0) != x.shape(0) ||
      out.shape(1) != x.shape(2) || out.shape(3) != x.shape(3) || position < 0 ||
      position + x.shape(1) > out.shape(2) || first_head < 0 || first_head > last_head ||
      last_head > x.shape(2)) {
    throw_invalid(op, "x " + format_shape(x.shape()) + ", heads [" + std::to_string(first_head) +
                          ", " + std::to_string(last_head) + ") and position " +
                          std::to_string(position) + " do not fit out " +
                          format_shape(out.shape()));
  }
  check_feature_param(op, "weight", weight, x);
  check_rope_dims(op, dims, x);
  // There is no float32 fallback as in rms_norm_rope, because the result has to land in the
  // caller's buffer.
  if (x.dtype() != Dtype::bfloat16 || weight.dtype() != Dtype::bfloat16 ||
      out.dtype() != Dtype::bfloat16) {
    throw_invalid(op, "needs bfloat16 x, weight and out");
  }
  // An empty share of heads is valid, for example when there are more threads than heads, but its
  // arguments are still checked first.
  if (first_head == last_head) return;
  const kernels::HeadRows rows{.batch = x.shape(0), .length = x.shape(1), .heads = x.shape(2),
                               .dim = x.shape(3), .eps = eps, .dims = dims,
                               .traditional = traditional, .base = base, .scale = scale,
                               .offset = offset, .first_head = first_head,
                               .last_head = last_head, .out_length = out.shape(2),
                               .out_position = position};
  kernels::rms_norm_rope(bits_of(x), bits_of(weight), rows, bits_of(out));
}

std::pair<Array, Array> add_rms_norm(const Array& x, const Array& y,
                                     const std::optional<Array>& weight, float eps) {
  constexpr std::string_view op = "fast::add_rms_norm";
  require_rows(op, x, 1);
  check_feature_param(op, "weight", weight, x);
  // y is tested by itself because all_bfloat16 takes optional parameters. On the fallback path
  // rms_norm checks weight again, against the last axis of the sum.
  if (x.shape() != y.shape() || !all_bfloat16(x, {&weight}) || y.dtype() != Dtype::bfloat16) {
    Array sum = add(x, y);
    // This must be computed before the return statement moves sum away.
    Array normed = rms_norm(sum, weight, eps);
    return {std::move(sum), std::move(normed)};
  }
  const int64_t dim = x.shape(-1), rows = dim == 0 ? 0 : x.size() / dim;
  Array sum(x.shape(), Dtype::bfloat16), normed(x.shape(), Dtype::bfloat16);
  kernels::add_rms_norm(bits_of(x), bits_of(y), bits_or_null(weight), rows, dim, eps,
                        bits_of(sum), bits_of(normed));
  return {std::move(sum), std::move(normed)};
}

void add_rms_norm_into(const Array& x, const Array& y, const Array& weight, float eps,
                       Array& sum, Array& normed) {
  constexpr std::string_view op = "fast::add_rms_norm_into";
  require_rows(op, x, 1);
  check_feature_param(op, "weight", weight, x);
  // The kernel is told only rows and dim, and walks every buffer with them, so equal element
  // counts would not be enough: the shapes must match x exactly.
  for (const Array* a : std::initializer_list<const Array*>{&y, &sum, &normed}) {
    if (a->shape() != x.shape()) {
      throw_invalid(op, "x " + format_shape(x.shape()) + " and " + format_shape(a->shape()) +
                            " must have one shape");
    }
    if (a->dtype() != Dtype::bfloat16) throw_invalid(op, "needs bfloat16 arrays");
  }
  if (x.dtype() != Dtype::bfloat16 || weight.dtype() != Dtype::bfloat16) {
    throw_invalid(op, "needs bfloat16 arrays");
  }
  const int64_t dim = x.shape(-1), rows = dim == 0 ? 0 : x.size() / dim;
  kernels::add_rms_norm(bits_of(x), bits_of(y), bits_of(weight), rows, dim, eps, bits_of(sum),
                        bits_of(normed));
}

Array silu_multiply(const Array& gate, const Array& up) {
  if (gate.shape() != up.shape() || gate.dtype() != Dtype::bfloat16 ||
      up.dtype() != Dtype::bfloat16) {
    return multiply(silu(gate), up);
  }
  Array out(gate.shape(), Dtype::bfloat16);
  const uint16_t* g = bits_of(gate);
  const uint16_t* u = bits_of(up);
  uint16_t* o = bits_of(out);
  // About a nanosecond per element: a decoding step's row stays on one thread.
  parallel_for(gate.size(), 4, [&](int64_t begin, int64_t end) {
    // All three pointers advance by the same begin, so each piece writes only its own elements and
    // the pieces can run in any order.
    kernels::silu_multiply_bf16(g + begin, u + begin, static_cast<size_t>(end - begin), o + begin);
  });
  return out;
}

// The range counts elements of the flattened arrays, not rows: 1000 elements can be split into
// calls for [0, 512) and [512, 1000). Nothing is allocated here and no parallel loop is started,
// so the caller decides how the work is divided.
void silu_multiply_into(const Array& gate, const Array& up, int64_t begin, int64_t end,
                        Array& out) {
  if (gate.shape() != up.shape() || gate.shape() != out.shape() ||
      gate.dtype() != Dtype::bfloat16 || up.dtype() != Dtype::bfloat16 ||
      out.dtype() != Dtype::bfloat16 || begin < 0 || begin > end || end > gate.size()) {
    throw_invalid("fast::silu_multiply_into",
                  "needs bfloat16 gate, up and out of one shape and a range inside them, got " +
                      format_shape(gate.shape()) + ", " + format_shape(up.shape()) + ", " +
                      format_shape(out.shape()) + " and [" + std::to_string(begin) + ", " +
                      std::to_string(end) + ")");
  }
  kernels::silu_multiply_bf16(bits_of(gate) + begin, bits_of(up) + begin,
                              static_cast<size_t>(end - begin), bits_of(out) + begin);
}

namespace {

// The shapes of an attention of q [B, Hq, Lq, D] over the first `length` positions of k
// [B, Hkv, capacity, D] and v [B, Hkv, capacity, Dv].
kernels::AttentionArgs attention_args(const Array& q, const Array& k, const Array& v,
                                      int64_t length, float scale) {
  // Only the sizes and the scale are filled in; callers add the data pointers and, where there is
  // one, the mask.
  kernels::AttentionArgs args;
  args.batch = q.shape(0);
  args.q_heads = q.shape(1);
  args.kv_heads = k.shape(1);
  args.q_len = q.shape(2);
  args.k_len = length;
  // Kept apart from k_len because storage is laid out by capacity: with 17 of 256 positions in
  // use, the next head's keys start 256 rows on, not 17.
  args.kv_capacity = k.shape(2);
  args.head_dim = q.shape(3);
  args.value_dim = v.shape(3);
  args.scale = scale;
  return args;
}

// Attention over the first `length` key/value positions of k and v (all of them for the
// plain form); `op` names the caller in errors.
Array attend(std::string_view op, const Array& q, const Array& k, const Array& v, int64_t length,
             float scale, const std::string& mask_mode, const std::optional<Array>& mask) {
  for (const Array* a : {&q, &k, &v}) require_rows(op, *a, 4);
  // Formatted for errors only: on every call it would cost about a microsecond.
  const auto shapes = [&] {
    return "q " + format_shape(q.shape()) + ", k " + format_shape(k.shape()) + ", v " +
           format_shape(v.shape());
  };
  // Each key/value head serves Hq / Hkv query heads: 8 and 2 give groups of four, while 8 and 3
  // throw. Hkv is compared with zero before the remainder is taken.
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4 || k.shape(0) != q.shape(0) ||
      v.shape(0) != q.shape(0) || k.shape(1) != v.shape(1) || k.shape(2) != v.shape(2) ||
      k.shape(3) != q.shape(3) || k.shape(1) == 0 || q.shape(1) % k.shape(1) != 0) {
    throw_invalid(op,
                  "needs q [B, Hq, Lq, D], k [B, Hkv, Lk, D] and v [B, Hkv, Lk, Dv] with Hq "
                  "a multiple of Hkv, got " +
                      shapes());
  }
  kernels::AttentionArgs args = attention_args(q, k, v, length, scale);

  // Declared outside the branches because args keeps a raw pointer into it, which must stay valid
  // until the kernel has run.
  Array mask_values;
  if (mask_mode == "causal") {
    if (mask) throw_invalid(op, "the causal mode takes no mask array");
    args.mask_kind = kernels::MaskKind::causal;
  } else if (mask_mode == "array" || (mask_mode.empty() && mask)) {
    // An empty mode with a mask also arrives here, so only an explicit "array" can fail this test.
    if (!mask) throw_invalid(op, "mask mode \"array\" needs a mask array");
    // The last axis is the length attended to, not the capacity of k, so a mask for a prefix of 17
    // positions ends in 17 or 1.
    const Shape full{args.batch, args.q_heads, args.q_len, args.k_len};
    bool broadcastable = mask->ndim() <= 4;
    // Axes are compared from the last one backwards. With scores [2, 4, 5, 8], a mask [5, 8]
    // matches 8 and then 5, and [4, 1, 1] passes too, but [4] fails against 8. A mask of more than
    // four axes starts as false and skips the loop.
    for (int i = 1; broadcastable && i <= mask->ndim(); ++i) {
      const int64_t m = mask->shape(-i), f = full[4 - i];
      broadcastable = m == f || m == 1;
    }
    if (!broadcastable) {
      throw_invalid(op, "mask " + format_shape(mask->shape()) +
                            " does not broadcast to the scores " + format_shape(full) + " (" +
                            shapes() + ")");
    }
    // The mask keeps its own shape; the kernel gets strides relative to the scores instead of an
    // expanded copy.
    const std::vector<int64_t> strides = detail::broadcast_strides(mask->shape(), full);
    std::copy(strides.begin(), strides.end(), args.mask_strides);
    if (mask->dtype() == Dtype::bool_) {
      mask_values = *mask;
      args.mask_kind = kernels::MaskKind::boolean;
      args.boolean_mask = reinterpret_cast<const uint8_t*>(mask_values.data<bool>());
    } else {
      // An integer mask is refused here, neither read as boolean nor added to the scores.
      detail::require_floating(op, *mask);
      mask_values = astype(*mask, Dtype::float32);
      args.mask_kind = kernels::MaskKind::additive;
      args.additive_mask = mask_values.data<float>();
    }
  } else if (!mask_mode.empty()) {
    throw_invalid(op,
                  "unknown mask mode \"" + mask_mode + "\" (use \"\", \"causal\" or \"array\")");
  }

  // Unmasked bfloat16 attention multiplies with bfloat16 dot products where it can; that
  // kernel reads whole buffers, not the prefix of a longer one.
  if (args.mask_kind == kernels::MaskKind::none && args.q_heads == args.kv_heads &&
      args.k_len > 0 && args.k_len == args.kv_capacity && q.dtype() == Dtype::bfloat16 &&
      k.dtype() == Dtype::bfloat16 && v.dtype() == Dtype::bfloat16 &&
      kernels::dense_product_supported(Dtype::bfloat16)) {
    Array out({args.batch, args.q_heads, args.q_len, args.value_dim}, Dtype::float32);
    // With equal head counts each head is an independent attention, so batch and heads fold into
    // one count: 2 batches of 4 heads are passed as 8.
    kernels::dense_attention_bf16(
        static_cast<const uint16_t*>(q.raw_data()), static_cast<const uint16_t*>(k.raw_data()),
        static_cast<const uint16_t*>(v.raw_data()), args.batch * args.q_heads, args.q_len,
        args.k_len, args.head_dim, args.value_dim, scale, out.data<float>());
    return in_dtype_of(out, q);
  }
  const Array qf = astype(q, Dtype::float32);
  Array out({args.batch, args.q_heads, args.q_len, args.value_dim}, Dtype::float32);
  args.q = qf.data<float>();
  args.out = out.data<float>();
  // A decoding step reads bfloat16 keys and values as they are: a cache of them is not
  // widened for every step.
  Array kf, vf;
  // The kernel's answer depends on args, so the sizes and the mask kind must be settled before
  // this call. k and v are taken as they are only together; if one has another dtype, both are
  // widened.
  if (kernels::single_query_attention(args) && k.dtype() == Dtype::bfloat16 &&
      v.dtype() == Dtype::bfloat16) {
    args.k_bf16 = static_cast<const uint16_t*>(k.raw_data());
    args.v_bf16 = static_cast<const uint16_t*>(v.raw_data());
    // An addition to args.q, not a replacement: the float32 copy of q set above stays available.
    if (q.dtype() == Dtype::bfloat16) args.q_bf16 = static_cast<const uint16_t*>(q.raw_data());
  } else {
    kf = astype(k, Dtype::float32);
    vf = astype(v, Dtype::float32);
    args.k = kf.data<float>();
    args.v = vf.data<float>();
  }
  kernels::scaled_dot_product_attention(args);
  return in_dtype_of(out, q);
}

}  // namespace

// Tells a caller whether attention_part may be used for these head counts. It describes a single
// query position and sets no mask, as attention_part does.
bool attention_part_supported(int64_t q_heads, int64_t kv_heads, Dtype kv_dtype) {
  kernels::AttentionArgs args;
  args.q_heads = q_heads;
  args.kv_heads = kv_heads;
  args.q_len = 1;
  // Zero heads are ruled out before the remainder is computed, and the kernel is asked only about
  // head counts that divide evenly.
  return kv_dtype == Dtype::bfloat16 && kv_heads > 0 && q_heads % kv_heads == 0 &&
         kernels::single_query_attention(args);
}

// Checks nothing itself: attention_part_supported must have agreed, k and v must be bfloat16, q
// must hold one position per head, and q and out must each be bfloat16 or float32. out must
// already have its full size.
void attention_part(const Array& q, const Array& k, const Array& v, int64_t length, float scale,
                    Array& out, Ranges& heads) {
  kernels::AttentionArgs args = attention_args(q, k, v, length, scale);
  // Widened into a buffer of this thread's own: a team's other threads make no arrays
  // (parallel.h).
  if (q.dtype() == Dtype::bfloat16) {
    thread_local std::vector<float> widened;
    // The vector lives as long as its thread and keeps its capacity, so later calls with a q of
    // the same size or smaller do not allocate.
    widened.resize(static_cast<size_t>(q.size()));
    args.q_bf16 = static_cast<const uint16_t*>(q.raw_data());
    kernels::widen_bf16(args.q_bf16, widened.size(), widened.data());
    args.q = widened.data();
  } else {
    args.q = q.data<float>();
  }
  args.k_bf16 = static_cast<const uint16_t*>(k.raw_data());
  args.v_bf16 = static_cast<const uint16_t*>(v.raw_data());
  // One of the two output pointers is set, which lets a bfloat16 out be filled without a float32
  // array to convert afterwards.
  if (out.dtype() == Dtype::bfloat16) {
    args.out_bf16 = static_cast<uint16_t*>(out.raw_data());
  } else {
    args.out = out.data<float>();
  }
  // Passed by address, so calls given the same heads object work from one shared set of ranges; it
  // must outlive all of them.
  args.shared_heads = &heads;
  kernels::scaled_dot_product_attention(args);
}

Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::string& mask_mode, const std::optional<Array>& mask) {
  // attend repeats this check, but k.shape(2) is read for its argument list before attend starts.
  for (const Array* a : {&k, &v}) require_rows("fast::scaled_dot_product_attention", *a, 4);
  return attend("fast::scaled_dot_product_attention", q, k, v, k.shape(2), scale, mask_mode, mask);
}

Array scaled_dot_product_attention_prefix(const Array& q, const Array& k, const Array& v,
                                          int64_t length, float scale, const std::string& mask_mode,
                                          const std::optional<Array>& mask) {
  constexpr std::string_view op = "fast::scaled_dot_product_attention_prefix";
  for (const Array* a : {&k, &v}) require_rows(op, *a, 4);
  // The upper limit keeps the kernel inside k, and v is covered as well because attend requires
  // both to have the same number of positions. A length of 0 throws.
  if (length < 1 || length > k.shape(2)) {
    throw_invalid(op, "length " + std::to_string(length) + " must be in 1.." +
                          std::to_string(k.shape(2)) + ", the positions of k " +
                          format_shape(k.shape()));
  }
  // When length is below the capacity, attend passes over the dense bfloat16 kernel; a prefix that
  // fills k is treated like a plain call.
  return attend(op, q, k, v, length, scale, mask_mode, mask);
}

}  // namespace tensor::fast
