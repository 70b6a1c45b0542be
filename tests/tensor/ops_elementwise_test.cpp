/*
 * Checks elementwise operations against plain scalar arithmetic done in double. The table-driven
 * tests pair an array call with a scalar lambda, read the stored inputs back as doubles, apply the
 * lambda per element and pass the result to expect_close. Since the reference starts from what the
 * arrays hold after storage, the rounding of a bfloat16 or float16 input is not counted as an
 * error of the operation. Operations with two operands go through reference_binary, which repeats
 * the broadcasting by index arithmetic. Small literal cases cover dtype promotion, logical
 * operations and rejected calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "array_test_util.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

using testing::broadcast_source;
using testing::expect_close;
using testing::random_array;
using testing::round_to;
using testing::unravel;

// The binary, scalar-form and unary tests loop over this list, so a dtype added here runs through
// every one of their tables and must also be accepted by round_to.
const std::vector<Dtype> kFloatTypes = {float32, float16, bfloat16};

// Reference: out[i] = f(a[bcast], b[bcast]) computed in double on the stored inputs.
std::vector<double> reference_binary(const Array& a, const Array& b, const Shape& out_shape,
                                     const std::function<double(double, double)>& f) {
  const auto va = a.to_vector<double>(), vb = b.to_vector<double>();
  // A zero in out_shape gives an empty vector and skips the loop, as for {0, 3} with {1, 3}.
  std::vector<double> out(static_cast<size_t>(shape_size(out_shape)));
  for (size_t i = 0; i < out.size(); ++i) {
    // The flat position becomes an index in the output shape, which broadcast_source maps to a
    // flat position in each operand. For {5, 1} with {1, 7}, i = 9 is index (1, 2) and reads a's
    // element 1 and b's element 2.
    const auto index = unravel(static_cast<int64_t>(i), out_shape);
    out[i] = f(va[broadcast_source(index, a.shape(), out_shape)],
               vb[broadcast_source(index, b.shape(), out_shape)]);
  }
  return out;
}

// Joins an array operation to the scalar formula that predicts one element of it. The comparison
// tests use it too, with references that yield 1 or 0 as a double.
struct BinaryOp {
  std::string name;
  std::function<Array(const Array&, const Array&)> op;
  std::function<double(double, double)> reference;
};

// The names serve as trace text, but IntegerOpsAreExact also matches on "divide" to pick its
// rounding rule, so renaming that row changes what the integer test expects.
const std::vector<BinaryOp> kArithmetic = {
    {"add", [](auto& a, auto& b) { return add(a, b); }, [](double x, double y) { return x + y; }},
    {"subtract", [](auto& a, auto& b) { return subtract(a, b); },
     [](double x, double y) { return x - y; }},
    {"multiply", [](auto& a, auto& b) { return multiply(a, b); },
     [](double x, double y) { return x * y; }},
    {"divide", [](auto& a, auto& b) { return divide(a, b); },
     [](double x, double y) { return x / y; }},
    {"maximum", [](auto& a, auto& b) { return maximum(a, b); },
     [](double x, double y) { return std::max(x, y); }},
    {"minimum", [](auto& a, auto& b) { return minimum(a, b); },
     [](double x, double y) { return std::min(x, y); }},
    {"operator+", [](auto& a, auto& b) { return a + b; }, [](double x, double y) { return x + y; }},
    {"operator*", [](auto& a, auto& b) { return a * b; }, [](double x, double y) { return x * y; }},
};

// Shape pairs covering same shapes (short, and long rows in several blocks with a tail),
// both-sided broadcasting, scalars, odd and empty sizes.
const std::vector<std::pair<Shape, Shape>> kShapePairs = {
    {{17}, {17}},  {{3, 700}, {3, 700}}, {{3, 1, 5}, {4, 5}}, {{2, 3}, {}},
    {{}, {2, 33}}, {{5, 1}, {1, 7}},    {{0, 3}, {1, 3}},
    {{1}, {1}},    {{300, 129}, {129}}, {{2, 1, 20000}, {3, 1}},
};

TEST(Binary, FloatOpsMatchAReferenceLoopForEveryDtypeAndBroadcast) {
  for (const BinaryOp& op : kArithmetic) {
    for (Dtype dtype : kFloatTypes) {
      for (const auto& [sa, sb] : kShapePairs) {
        SCOPED_TRACE(op.name + " " + std::string(dtype_name(dtype)) + " " + format_shape(sa) + " " +
                     format_shape(sb));
        const Array a = random_array(sa, dtype, -3, 3, 1);
        const Array b = random_array(sb, dtype, 0.5, 3, 2);  // positive: safe divisor
        const Shape out_shape = broadcast_shapes(sa, sb);
        std::vector<double> expected = reference_binary(a, b, out_shape, op.reference);
        // Rounding comes after the formula, so the expected value is the double result brought to
        // dtype once, not one built from narrow intermediate steps.
        for (double& e : expected) e = round_to(e, dtype);
        expect_close(op.op(a, b), out_shape, dtype, expected);
      }
    }
  }
}

TEST(Binary, IntegerOpsAreExact) {
  for (const BinaryOp& op : kArithmetic) {
    SCOPED_TRACE(op.name);
    // With a within -50 to 50 and b within 1 to 20, products stay within 1000 in magnitude, so
    // neither int32 nor the double reference loses anything.
    const Array a = random_array({4, 9}, int32, -50, 50, 3);
    // The range starts at 1 to keep zero out of the divisor. The single row of 9 is broadcast over
    // the 4 rows of a.
    const Array b = random_array({9}, int32, 1, 20, 4);
    std::vector<double> expected = reference_binary(a, b, {4, 9}, op.reference);
    if (op.name == "divide") {
      // Integer division drops the fraction toward zero while the reference divides in double. For
      // -7 / 2 the reference gives -3.5 and trunc gives -3, where floor would give -4.
      for (double& e : expected) e = std::trunc(e);
    }
    expect_close(op.op(a, b), {4, 9}, int32, expected);
  }
  // One zero in an integer divisor is enough to reject the whole call, even though the first pair,
  // 1 / 1, could be computed.
  EXPECT_THROW(divide(array({1, 2}, {2}), array({1, 0}, {2})), std::invalid_argument);
}

// Each pair is checked through promote_types and again through the dtype of a real add, so the
// rule and the operation cannot drift apart unnoticed.
TEST(Binary, MixedDtypesPromote) {
  struct Case {
    Dtype a, b, result;
  };
  // float16 has more precision and bfloat16 more range, so neither can hold the other and the pair
  // goes to float32. An integer or bool operand takes the dtype of the float operand, even a
  // 16-bit one.
  for (const Case& c : std::vector<Case>{{bfloat16, float32, float32},
                                         {float16, bfloat16, float32},
                                         {int32, bfloat16, bfloat16},
                                         {bool_, float16, float16},
                                         {uint32, int32, int32},
                                         {bool_, int32, int32}}) {
    EXPECT_EQ(promote_types(c.a, c.b), c.result);
    EXPECT_EQ(add(ones({2}, c.a), ones({2}, c.b)).dtype(), c.result);
  }
  // 1.5, 0.25 and 1.75 are exact in both bfloat16 and float32, so plain equality works without a
  // tolerance.
  EXPECT_EQ(add(full({3}, 1.5f, bfloat16), full({3}, 0.25f)).to_vector<float>(),
            std::vector<float>(3, 1.75f));
}

// A C++ float operand must not widen the array: bfloat16 plus 0.5f stays bfloat16, so each
// expected value is rounded to the array's own dtype.
TEST(Binary, ScalarFormsKeepTheFloatDtype) {
  for (Dtype dtype : kFloatTypes) {
    const Array a = random_array({3, 7}, dtype);
    const auto va = a.to_vector<double>();
    struct Case {
      Array result;
      std::function<double(double)> reference;
    };
    // The scalars used here are exact in all three float dtypes, so the double formulas work with
    // the same constants as the operations. The array calls run while this table is being built,
    // before any comparison.
    const std::vector<Case> cases = {
        {add(a, 0.5f), [](double x) { return x + 0.5; }},
        {a - 1.25f, [](double x) { return x - 1.25; }},
        {multiply(a, 3.0f), [](double x) { return x * 3; }},
        {a / 4.0f, [](double x) { return x / 4; }},
        {maximum(a, 0.0f), [](double x) { return std::max(x, 0.0); }},
        {minimum(a, 0.0f), [](double x) { return std::min(x, 0.0); }},
        {-a, [](double x) { return -x; }},
        {clip(a, -1.0f, 0.5f), [](double x) { return std::clamp(x, -1.0, 0.5); }},
    };
    for (const Case& c : cases) {
      std::vector<double> expected;
      for (double x : va) expected.push_back(round_to(c.reference(x), dtype));
      expect_close(c.result, {3, 7}, dtype, expected);
    }
  }
  // An integer array does not pull the scalar down to an integer: 3 * 0.5 must give 1.5, whereas
  // converting 0.5 to an integer first would give 0.
  EXPECT_EQ(multiply(array({3}, {1}), 0.5f).to_vector<float>(), std::vector<float>{1.5f});
}

TEST(Compare, ComparisonsGiveBoolMatchingAReference) {
  const std::vector<BinaryOp> comparisons = {
      {"equal", [](auto& a, auto& b) { return equal(a, b); },
       [](double x, double y) -> double { return x == y; }},
      {"not_equal", [](auto& a, auto& b) { return not_equal(a, b); },
       [](double x, double y) -> double { return x != y; }},
      {"less", [](auto& a, auto& b) { return less(a, b); },
       [](double x, double y) -> double { return x < y; }},
      {"less_equal", [](auto& a, auto& b) { return less_equal(a, b); },
       [](double x, double y) -> double { return x <= y; }},
      {"greater", [](auto& a, auto& b) { return greater(a, b); },
       [](double x, double y) -> double { return x > y; }},
      {"greater_equal", [](auto& a, auto& b) { return greater_equal(a, b); },
       [](double x, double y) -> double { return x >= y; }},
  };
  for (const BinaryOp& op : comparisons) {
    for (Dtype dtype : {float32, bfloat16, int32}) {
      SCOPED_TRACE(op.name + " " + std::string(dtype_name(dtype)));
      // For int32 this range allows at most five distinct values, so ties are likely among the 30
      // pairs. Without ties, less and less_equal could not be told apart.
      const Array a = random_array({6, 5}, dtype, -2, 2, 5);
      const Array b = random_array({5}, dtype, -2, 2, 6);
      expect_close(op.op(a, b), {6, 5}, bool_, reference_binary(a, b, {6, 5}, op.reference));
    }
  }
}

TEST(Logical, AndOrNotOnBoolOnly) {
  // Read column by column, p and q run through the four rows of the truth table: 00, 01, 10 and
  // 11.
  const Array p = array({0, 0, 1, 1}, {4}, bool_);
  const Array q = array({0, 1, 0, 1}, {4}, bool_);
  EXPECT_EQ(logical_and(p, q).to_vector<int>(), (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(logical_or(p, q).to_vector<int>(), (std::vector<int>{0, 1, 1, 1}));
  EXPECT_EQ(logical_not(p).to_vector<int>(), (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(logical_not(p).dtype(), bool_);
  // Ones of the default float dtype are rejected rather than converted to bool.
  EXPECT_THROW(logical_and(p, ones({4})), std::invalid_argument);
}

TEST(Where, ChoosesPerElementWithBroadcasting) {
  for (Dtype dtype : {float32, bfloat16, int32}) {
    // Comparing random values with a scalar zero yields a bool condition with a mix of outcomes.
    // The operands have shapes {4, 1, 6}, {3, 6} and {1}, so each of them is broadcast to reach
    // {4, 3, 6}.
    const Array condition = greater(random_array({4, 1, 6}, float32, -1, 1, 9), zeros({}));
    const Array x = random_array({3, 6}, dtype, -5, 5, 10);
    const Array y = random_array({1}, dtype, -5, 5, 11);
    const Shape out_shape = {4, 3, 6};
    const auto vc = condition.to_vector<double>(), vx = x.to_vector<double>(),
               vy = y.to_vector<double>();
    std::vector<double> expected;
    for (int64_t i = 0; i < shape_size(out_shape); ++i) {
      const auto index = unravel(i, out_shape);
      // y has a single element, so its source position is 0 for every index. The chosen value is
      // taken as stored, which is why no round_to is needed.
      expected.push_back(vc[broadcast_source(index, condition.shape(), out_shape)]
                             ? vx[broadcast_source(index, x.shape(), out_shape)]
                             : vy[0]);
    }
    expect_close(where(condition, x, y), out_shape, dtype, expected);
  }
  // The condition must be bool; a float array of ones is refused.
  EXPECT_THROW(where(ones({2}), ones({2}), ones({2})), std::invalid_argument);
}

struct UnaryOp {
  std::string name;
  std::function<Array(const Array&)> op;
  std::function<double(double)> reference;
  // The bounds keep the reference finite: log, log10 and rsqrt start at 0.01 because they diverge
  // at 0, while sqrt may start at 0 itself.
  float low, high;  // input domain
};

TEST(Unary, MathFunctionsMatchTheStandardLibraryForEveryFloatDtype) {
  // The gelu reference is the exact erf form, not the tanh approximation, so an implementation
  // switched to the approximation would be measured against a different function. silu is written
  // as x times the sigmoid of x.
  const std::vector<UnaryOp> ops = {
      {"exp", [](auto& a) { return exp(a); }, [](double x) { return std::exp(x); }, -5, 5},
      {"log", [](auto& a) { return log(a); }, [](double x) { return std::log(x); }, 0.01f, 100},
      {"log10", [](auto& a) { return log10(a); }, [](double x) { return std::log10(x); }, 0.01f,
       100},
      {"sqrt", [](auto& a) { return sqrt(a); }, [](double x) { return std::sqrt(x); }, 0, 100},
      {"rsqrt", [](auto& a) { return rsqrt(a); }, [](double x) { return 1 / std::sqrt(x); }, 0.01f,
       100},
      {"sin", [](auto& a) { return sin(a); }, [](double x) { return std::sin(x); }, -6, 6},
      {"cos", [](auto& a) { return cos(a); }, [](double x) { return std::cos(x); }, -6, 6},
      {"tanh", [](auto& a) { return tanh(a); }, [](double x) { return std::tanh(x); }, -4, 4},
      {"erf", [](auto& a) { return erf(a); }, [](double x) { return std::erf(x); }, -3, 3},
      {"sigmoid", [](auto& a) { return sigmoid(a); },
       [](double x) { return 1 / (1 + std::exp(-x)); }, -20, 20},
      {"silu", [](auto& a) { return silu(a); }, [](double x) { return x / (1 + std::exp(-x)); },
       -20, 20},
      {"gelu", [](auto& a) { return gelu(a); },
       [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }, -6, 6},
      {"abs", [](auto& a) { return abs(a); }, [](double x) { return std::abs(x); }, -3, 3},
      {"square", [](auto& a) { return square(a); }, [](double x) { return x * x; }, -3, 3},
      {"negative", [](auto& a) { return negative(a); }, [](double x) { return -x; }, -3, 3},
  };
  for (const UnaryOp& op : ops) {
    for (Dtype dtype : kFloatTypes) {
      // The shapes run from empty and single-element to 70000 elements. Odd lengths such as 17 and
      // 3 * 33 = 99 leave a remainder for a loop that handles several elements at a time.
      for (const Shape& shape : std::vector<Shape>{{0}, {1}, {17}, {3, 33}, {70000}}) {
        SCOPED_TRACE(op.name + " " + std::string(dtype_name(dtype)) + " " + format_shape(shape));
        const Array a = random_array(shape, dtype, op.low, op.high, 12);
        std::vector<double> expected;
        // Rounding matters at the ends of the ranges: sigmoid(-20) is about 2e-9, far below the
        // smallest positive float16 of about 6e-8, so its nearest float16 is 0.
        for (double x : a.to_vector<double>()) expected.push_back(round_to(op.reference(x), dtype));
        expect_close(op.op(a), shape, dtype, expected, 2.0);
      }
    }
  }
}

TEST(Unary, IntegerInputsAreRejectedByFloatFunctions) {
  // Functions with fractional results raise on integers instead of promoting them. negative and
  // abs below accept integers, since their results are integers again.
  EXPECT_THROW(exp(ones({2}, int32)), std::invalid_argument);
  EXPECT_THROW(gelu(ones({2}, uint32)), std::invalid_argument);
  EXPECT_EQ(negative(array({3, -4}, {2})).to_vector<int>(), (std::vector<int>{-3, 4}));
  EXPECT_EQ(abs(array({3, -4}, {2})).to_vector<int>(), (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace tensor
