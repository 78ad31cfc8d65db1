#!/usr/bin/env python3
"""Golden tables for the firmware's tone-curve maths.

Written from the curves' definitions, independently of the firmware code.
The build runs it into the build tree; the firmware tests recompute every
entry and compare them bit for bit.

Arithmetic model
----------------
* Single precision is emulated by rounding the result of every operation to
  binary32 (struct 'f').  The operands are always binary32 values held in
  Python floats (doubles), and rounding a double result of + - * / sqrt to
  binary32 gives the correctly rounded binary32 result, so this is exact.
* Every decimal constant of a float step is the nearest binary32 value.
* Steps marked as double (fastlog's multiply, PQ's E2 and linear toe,
  S-Log3's comparison, the knee angle) convert their float operands to
  double, use the nearest double of each decimal constant, compute in double
  and round to binary32 once at the end:
    fastlog    = f32(double(fastlog2(x)) * 0.301029996)
    PQ E2      = f32((double(E1) + 0.099) / 1.099)
    PQ toe     = f32(267.84 * double(E))
    S-Log3     = double(s) < 0.01125
    knee angle = f32(double(degrees) * pi / 180)
* Integer parameters that meet a float are converted to binary32 first and
  divided as floats (threshold / scale, exponent / scale, point / 100,
  max_brightness / 100, (y1 - y0) / h).  The spline's h^2 is squared in float.
* "c t^2" in the knee coefficients is c * (t * t); "2 c t" is (2 * c) * t.
* truncate() saturates: to signed 32 bits for the output rule, fastpow2's
  integer part and sm_linear; to unsigned 32 bits for fastpow2's bit pattern,
  the knee's output and the spline's rounding.  NaN converts to 0.
* Each formula is evaluated left to right with C precedence.

Table format (text)
-------------------
    # comment lines
    func NAME
    args A B ...        decimal integers; 0x........ = float bit pattern
    data N
    N lines of hexadecimal 32-bit words: the inputs, then the outputs
index.txt lists the table files.

The generator also checks its own results against exact mathematics within
bands set from the approximations' known error, so that a constant mistyped
the same way here and in the firmware still shows up.
"""

import math
import os
import struct
import sys

_F = struct.Struct('<f')
_I = struct.Struct('<I')

INF = math.inf
NAN = math.nan


def f32(v):
    try:
        return _F.unpack(_F.pack(v))[0]
    except OverflowError:
        return math.copysign(INF, v)


def bits(f):
    return _I.unpack(_F.pack(f))[0]


def from_bits(u):
    return _F.unpack(_I.pack(u & 0xFFFFFFFF))[0]


def idiv(a, b):
    """IEEE division of two Python floats (Python raises on zero)."""
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return NAN
        neg = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
        return -INF if neg else INF
    return a / b


def add(a, b):
    return f32(a + b)


def sub(a, b):
    return f32(a - b)


def mul(a, b):
    return f32(a * b)


def div(a, b):
    return f32(idiv(a, b))


def i2f(n):
    return f32(float(n))


def trunc_i32(v):
    if math.isnan(v):
        return 0
    if v >= 2147483648.0:
        return 2147483647
    if v <= -2147483648.0:
        return -2147483648
    return int(v)


def trunc_u32(v):
    if math.isnan(v) or v <= 0.0:
        return 0
    if v >= 4294967296.0:
        return 0xFFFFFFFF
    return int(v)


def pow2(n):
    """2^n as a binary32 value (exact; inf from 2^128)."""
    return INF if n >= 128 else float(2 ** n)


def K(text):
    """A decimal constant as the nearest binary32 value."""
    return f32(float(text))


def output_rule(v, out_bits):
    r = trunc_i32(add(0.5, mul(pow2(out_bits), v)))
    top = 2 ** out_bits - 1 if out_bits < 31 else 2147483647
    return 0 if r < 0 else (top if r > top else r)


def code_x(code, in_bits):
    return div(i2f(code), pow2(in_bits))


# ---------------------------------------------------------------- fast log/pow

C_LOG_A = K('124.22552')
C_LOG_B = K('1.4980303')
C_LOG_C = K('1.72588')
C_LOG_D = K('0.35208872')
C_LN = K('0.6931472')
C_POW_S_LOW = K('-4.7259445')
C_POW_S = K('121.274055')
C_POW_A = K('27.728024')
C_POW_B = K('4.8425255')
C_POW_C = K('1.4901291')


def fastlog2(x):
    i = bits(x)
    m = from_bits((i & 0x7FFFFF) | 0x3F000000)
    y = div(i2f(i), 8388608.0)
    return sub(sub(sub(y, C_LOG_A), mul(C_LOG_B, m)), div(C_LOG_C, add(C_LOG_D, m)))


def fastlog(x):
    return f32(fastlog2(x) * 0.301029996)


def fastln(x):
    return mul(fastlog2(x), C_LN)


def fastpow2(p):
    offset = 1.0 if p < 0 else 0.0
    if p < -126.0:
        z = offset
        s = C_POW_S_LOW
    else:
        z = add(offset, sub(p, i2f(trunc_i32(p))))
        s = add(p, C_POW_S)
    v = sub(add(div(C_POW_A, sub(C_POW_B, z)), s), mul(C_POW_C, z))
    return from_bits(trunc_u32(mul(v, 8388608.0)))


def fastpow(x, p):
    return fastpow2(mul(p, fastlog2(x)))


# ------------------------------------------------------------ sine and cosine

PI_F = K('3.1415927')
TWO_PI_F = K('6.2831855')
HALF_PI_F = K('1.5707964')
C_SIN_A = K('1.2732395')
C_SIN_B = K('0.40528473')
C_SIN_C = K('0.225')


def _wrap(x):
    if x < -PI_F:
        return add(x, TWO_PI_F)
    if x > PI_F:
        return sub(x, TWO_PI_F)
    return x


def _parabola(x):
    y = sub(mul(C_SIN_A, x), mul(mul(C_SIN_B, x), abs(x)))
    return add(y, mul(C_SIN_C, sub(mul(y, abs(y)), y)))


def sin_f(x):
    return _parabola(_wrap(x))


def cos_f(x):
    x = add(_wrap(x), HALF_PI_F)
    if x > PI_F:
        x = sub(x, TWO_PI_F)
    return _parabola(x)


def tan_f(x):
    return div(sin_f(x), cos_f(x))


def min_f(a, b):
    return a if a < b else b


def max_f(a, b):
    return a if a > b else b


# ---------------------------------------------------------------------- curves

def sm_gamma(code, threshold, lin_contrast, lin_brightness, contrast, exponent, brightness,
             scale, in_bits, out_bits):
    x = code_x(code, in_bits)
    fs = i2f(scale)
    if div(i2f(threshold), fs) > x:
        v = div(add(i2f(lin_brightness), mul(i2f(lin_contrast), x)), fs)
    else:
        p = x if exponent == scale else fastpow(x, div(i2f(exponent), fs))
        v = div(add(i2f(brightness), mul(i2f(contrast), p)), fs)
    return output_rule(v, out_bits)


def sm_degamma(code, threshold, lin_contrast, lin_brightness, contrast, exponent, brightness,
               scale, in_bits, out_bits):
    y = code_x(code, in_bits)
    fs = i2f(scale)
    if div(i2f(threshold), fs) > y:
        v = div(add(i2f(lin_brightness), mul(fs, y)), i2f(lin_contrast))
    else:
        v = div(add(i2f(brightness), mul(fs, y)), i2f(contrast))
        if exponent != scale:
            v = fastpow(v, div(fs, i2f(exponent)))
    return output_rule(v, out_bits)


def sm_gamma_float(code, in_bits, out_bits, threshold, lin_slope, lin_offset, gain, gamma,
                   offset):
    x = code_x(code, in_bits)
    if threshold > x:
        v = add(lin_offset, mul(x, lin_slope))
    else:
        p = x if gamma == 1.0 else fastpow(x, gamma)
        v = add(offset, mul(p, gain))
    return output_rule(v, out_bits)


PQ_1_24 = K('0.41666666')
PQ_2222 = K('2.2222223')
PQ_5952 = K('59.5208')
PQ_TOE = K('0.0003024')
PQ_1099 = K('1.099')
PQ_0099 = K('0.099')
PQ_045 = K('0.45')
PQ_24 = K('2.4')
PQ_M1 = K('0.1593017578125')
PQ_M2 = K('78.84375')
PQ_C1 = K('0.8359375')
PQ_C2 = K('18.8515625')
PQ_C3 = K('18.6875')


def pq_scene_max(max_brightness):
    if max_brightness < 0:
        L = 0.0
    elif max_brightness > 10000:
        L = 100.0
    else:
        L = div(i2f(max_brightness), 100.0)
    E1 = fastpow(L, PQ_1_24)
    E2 = f32((E1 + 0.099) / 1.099)
    return div(fastpow(E2, PQ_2222), PQ_5952)


def sm_pq(code, in_bits, out_bits, max_brightness, emax=None):
    x = code_x(code, in_bits)
    if emax is None:
        emax = pq_scene_max(max_brightness)
    E = mul(emax, x)
    if E <= PQ_TOE:
        Ep = f32(267.84 * E)
    else:
        Ep = sub(mul(PQ_1099, fastpow(mul(PQ_5952, E), PQ_045)), PQ_0099)
    F = div(fastpow(Ep, PQ_24), 100.0)
    P = fastpow(F, PQ_M1)
    N = fastpow(div(add(PQ_C1, mul(PQ_C2, P)), add(1.0, mul(PQ_C3, P))), PQ_M2)
    return output_rule(N, out_bits)


HLG_TWELFTH = K('0.083333336')
HLG_A = K('0.17883277')
HLG_B = K('0.28466892')
HLG_C = K('0.5599107')


def sm_hlg(code, in_bits, out_bits):
    x = code_x(code, in_bits)
    if x <= HLG_TWELFTH:
        Ep = f32(math.sqrt(mul(3.0, x)))
    else:
        Ep = add(mul(HLG_A, fastln(sub(mul(12.0, x), HLG_B))), HLG_C)
    return output_rule(Ep, out_bits)


SL_03 = K('0.3')
SL_06 = K('0.6')
SL_005 = K('0.05')
SL_BLACK = K('0.000364868')
SL_SCALE = K('38.43496')
SL_LIN_A = K('0.092864126')
SL_LIN_B = K('6.6219435')
SL_LOG_A = K('0.41055718')
SL_LOG_B = K('0.25562072')
SL_001 = K('0.01')
SL_019 = K('0.19')


def slog3_gain_factor(master_gain):
    if master_gain < -6:
        g = -SL_03
    elif master_gain > 12:
        g = SL_06
    else:
        g = mul(i2f(master_gain), SL_005)
    return fastpow(10.0, g)


def sm_slog3(code, in_bits, out_bits, master_gain, factor=None):
    x = code_x(code, in_bits)
    if factor is None:
        factor = slog3_gain_factor(master_gain)
    s = mul(sub(mul(mul(factor, SL_03), x), SL_BLACK), SL_SCALE)
    if s < 0.01125:
        v = add(SL_LIN_A, mul(s, SL_LIN_B))
    else:
        v = add(SL_LOG_A, mul(fastlog(div(add(s, SL_001), SL_019)), SL_LOG_B))
    return output_rule(v, out_bits)


# ------------------------------------------------------------------------ knee

def knee_init(point, slope):
    """Returns (status, a, b, c', point, slope); rejected calls leave a zero record."""
    if point > 100 or slope > 90:
        return (-22, 0.0, 0.0, 0.0, 0.0, 0)
    c = fastpow(div(add(div(i2f(point), 100.0), K('0.099')), K('1.099')), K('2.2222223'))
    c = 0.0 if c < 0.0 else (1.0 if c > 1.0 else c)
    if slope in (45, 90):
        return (0, 0.0, 0.0, 0.0, c, slope)
    deg = 90 - slope if slope > 44 else slope
    t = tan_f(f32(deg * math.pi / 180.0))
    e = fastpow(add(sub(sub(mul(c, t), t), c), 1.0), 0.5)
    tt = mul(t, t)
    a = div(-mul(t, sub(c, 1.0)), e)
    b = div(add(sub(sub(mul(c, tt), mul(mul(2.0, c), t)), tt), mul(2.0, c)),
            mul(2.0, sub(t, 1.0)))
    cc = div(add(sub(sub(mul(c, tt), mul(mul(4.0, c), t)), tt), mul(4.0, c)),
             mul(4.0, sub(t, 1.0)))
    return (0, a, b, cc, c, slope)


def knee_gain(rec, code, in_bits, out_bits):
    _, a, b, cc, point, slope = rec
    g = code_x(code, in_bits)
    if g < point or slope == 45 or point >= 1.0:
        h = 1.0
    elif slope == 90:
        h = 4294967296.0
    elif slope > 44:
        h = div(sub(fastpow(div(add(g, b), a), 2.0), cc), g)
    else:
        h = div(sub(mul(a, fastpow(add(g, cc), 0.5)), b), g)
    return trunc_u32(add(0.5, mul(pow2(out_bits), h)))


# ---------------------------------------------------------------------- spline

def spline_prepare(xs, ys):
    """Sorts (stable, by x) and returns (x, y, h, m) or None when unusable."""
    pairs = []
    for px, py in zip(xs[:24], ys[:24]):
        k = len(pairs)
        while k > 0 and px < pairs[k - 1][0]:
            k -= 1
        pairs.insert(k, (px, py))
    x = [p[0] for p in pairs]
    y = [p[1] for p in pairs]
    n = len(x)
    if n < 2 or any(x[i + 1] == x[i] for i in range(n - 1)):
        return None
    h = [x[i + 1] - x[i] for i in range(n - 1)]
    s = [div(i2f(y[i + 1] - y[i]), i2f(h[i])) for i in range(n - 1)]
    d = [0.0] * n
    r = [0.0] * n
    if n >= 3:
        d[1] = i2f(2 * (h[0] + h[1]))
        r[1] = mul(6.0, sub(s[1], s[0]))
    for i in range(2, n - 1):
        hp = i2f(h[i - 1])
        d[i] = sub(i2f(2 * (h[i - 1] + h[i])), div(mul(hp, hp), d[i - 1]))
        r[i] = sub(mul(6.0, sub(s[i], s[i - 1])), div(mul(hp, r[i - 1]), d[i - 1]))
    m = [0.0] * n
    for i in range(n - 2, 0, -1):
        m[i] = div(sub(r[i], mul(i2f(h[i]), m[i + 1])), d[i])
    return x, y, h, m


def spline_eval(prep, xv):
    x, y, h, m = prep
    n = len(x)
    for i in range(n - 1):
        if x[i] <= xv <= x[i + 1]:
            t = (xv - x[i]) & 0xFFFF
            if t == 0:
                return y[i]
            hi = h[i]
            A = m[i]
            B = m[i + 1]
            ft = i2f(t)
            fh = i2f(hi)
            inner = add(div(A, 2.0), div(mul(ft, sub(B, A)), i2f(6 * hi)))
            outer = add(sub(sub(div(i2f(y[i + 1] - y[i]), fh), div(mul(fh, A), 3.0)),
                            div(mul(fh, B), 6.0)), mul(ft, inner))
            v = add(i2f(y[i]), mul(ft, outer))
            vr = add(v, 0.5)
            if vr < 0.0:
                return 0
            if vr > 65535.0:
                return 65535
            return trunc_u32(vr)
    return y[n - 1]


# ------------------------------------------------------------------ the others

def sm_linear(code, gain, offset, divisor, in_bits, out_bits):
    x = code_x(code, in_bits)
    r = add(div(add(i2f(offset), mul(i2f(gain), mul(pow2(out_bits), x))), i2f(divisor)), 0.5)
    v = trunc_i32(r)
    top = 2 ** out_bits - 1 if out_bits < 31 else 2147483647
    return 0 if v < 0 else (top if v > top else v)


def _isqrt_bits(a, one):
    while one > a:
        one >>= 2
    if one == 0:
        return 0
    res = 0
    while one:
        if res + one <= a:
            a -= res + one
            res = (res + one + one) >> 1
        else:
            res >>= 1
        one >>= 2
    return res + 1 if a > res else res


def sqrt_u32(a):
    return _isqrt_bits(a, 1 << 30) & 0xFFFFFFFF


def sqrt_u16(a):
    return _isqrt_bits(a, 1 << 14) & 0xFFFF


def fir(coeff, taps, samples):
    line = [0] * 256
    p = 0
    out = []
    for v in samples:
        line[p] = v
        acc = 0
        for j in range(taps):
            acc += coeff[j] * line[(p - j) % taps]
        out.append(acc & 0xFFFFFFFF)
        p = 0 if p + 1 == taps else p + 1
    return out


# ----------------------------------------------------------------- self-check

class SelfCheck:
    def __init__(self):
        self.failures = []
        self.verbose = False

    def band(self, what, worst, limit):
        if self.verbose:
            print('%-50s worst %-12.6g band %g' % (what, worst, limit))
        if not worst <= limit:
            self.failures.append('%s: worst error %g exceeds %g' % (what, worst, limit))


CHECK = SelfCheck()


def exact_bt709(x):
    return 4.5 * x if x < 0.018 else 1.099 * x ** 0.45 - 0.099


def exact_pq(x, max_brightness):
    L = min(max(max_brightness, 0), 10000) / 100.0
    emax = ((L ** (1 / 2.4) + 0.099) / 1.099) ** (1 / 0.45) / 59.5208
    E = emax * x
    Ep = 267.84 * E if E <= 0.0003024 else 1.099 * (59.5208 * E) ** 0.45 - 0.099
    F = Ep ** 2.4 / 100.0
    m1, m2, c1, c2, c3 = 2610 / 16384, 2523 / 4096 * 128, 3424 / 4096, 2413 / 4096 * 32, \
        2392 / 4096 * 32
    P = F ** m1
    return ((c1 + c2 * P) / (1 + c3 * P)) ** m2


def exact_hlg(x):
    a = 0.17883277
    b = 1 - 4 * a
    c = 0.5 - a * math.log(4 * a)
    return math.sqrt(3 * x) if x <= 1 / 12 else a * math.log(12 * x - b) + c


def exact_slog3(x, gain_db):
    s = (10 ** (min(max(gain_db, -6), 12) / 20.0) * 0.3 * x - 0.000364868) * 38.43496
    if s >= 0.01125000:
        return (420.0 + math.log10((s + 0.01) / (0.18 + 0.01)) * 261.5) / 1023.0
    return (s * (171.2102946929 - 95.0) / 0.01125000 + 95.0) / 1023.0


def exact_spline(xs, ys, xv):
    pairs = sorted(zip(xs, ys), key=lambda p: p[0])
    x = [float(p[0]) for p in pairs]
    y = [float(p[1]) for p in pairs]
    n = len(x)
    h = [x[i + 1] - x[i] for i in range(n - 1)]
    # Natural spline: tridiagonal system for the inner second derivatives.
    m = [0.0] * n
    if n > 2:
        sub_, diag, sup, rhs = [], [], [], []
        for i in range(1, n - 1):
            sub_.append(h[i - 1])
            diag.append(2 * (h[i - 1] + h[i]))
            sup.append(h[i])
            rhs.append(6 * ((y[i + 1] - y[i]) / h[i] - (y[i] - y[i - 1]) / h[i - 1]))
        k = len(diag)
        for i in range(1, k):
            w = sub_[i] / diag[i - 1]
            diag[i] -= w * sup[i - 1]
            rhs[i] -= w * rhs[i - 1]
        sol = [0.0] * k
        for i in range(k - 1, -1, -1):
            sol[i] = (rhs[i] - (sup[i] * sol[i + 1] if i + 1 < k else 0.0)) / diag[i]
        m[1:n - 1] = sol
    for i in range(n - 1):
        if x[i] <= xv <= x[i + 1]:
            a, b = x[i + 1] - xv, xv - x[i]
            v = (m[i] * a ** 3 + m[i + 1] * b ** 3) / (6 * h[i]) \
                + (y[i] / h[i] - m[i] * h[i] / 6) * a + (y[i + 1] / h[i] - m[i + 1] * h[i] / 6) * b
            return min(max(v, 0.0), 65535.0)
    return y[-1]


def check_codes(what, got, exact, limit_codes, out_bits):
    full = 2 ** out_bits - 1
    worst = 0.0
    for c, g in got:
        e = min(max(exact(c), 0.0), 1.0) * 2 ** out_bits
        worst = max(worst, abs(g - min(e, full)))
    CHECK.band(what, worst, limit_codes)


# ---------------------------------------------------------------------- output

class Writer:
    def __init__(self, outdir):
        self.outdir = outdir
        self.names = []

    def table(self, name, func, args, rows, comment=''):
        path = os.path.join(self.outdir, name + '.tbl')
        with open(path + '.tmp', 'w') as f:
            f.write('# %s\n' % (comment or name))
            f.write('func %s\n' % func)
            f.write('args %s\n' % ' '.join(args))
            f.write('data %d\n' % len(rows))
            f.write(''.join(' '.join('%x' % (w & 0xFFFFFFFF) for w in row) + '\n'
                            for row in rows))
        os.replace(path + '.tmp', path)
        self.names.append(name + '.tbl')

    def finish(self):
        path = os.path.join(self.outdir, 'index.txt')
        with open(path + '.tmp', 'w') as f:
            f.write(''.join(n + '\n' for n in self.names))
        os.replace(path + '.tmp', path)


def fbits_arg(f):
    return '0x%08x' % bits(f)


ALL16 = range(0, 65537)
BT709 = (18, 4500, 0, 1099, 450, -99, 1000)


def float_grid():
    """Positive floats from subnormals to near the top, dense around 0..4."""
    xs = [from_bits(1), from_bits(0x7FFFFF), 1.0, 2.0, 0.5, K('3.4e38')]
    for e in range(-130, 128, 3):
        for j in range(0, 64, 7):
            xs.append(f32(2.0 ** e * (1 + j / 64.0)))
    for j in range(1, 4097):
        xs.append(f32(j / 1024.0))
    return xs


def gen_fast(w):
    grid = float_grid()
    for name, fn in (('fastlog2', fastlog2), ('fastlog', fastlog), ('fastln', fastln)):
        w.table(name, name, [], [(bits(x), bits(fn(x))) for x in grid + [0.0, -1.0, -0.5]])
    worst = max(abs(fastlog2(x) - math.log2(x)) for x in grid if x >= 1.2e-38)
    CHECK.band('fastlog2 against log2', worst, 2e-4)
    worst = max(abs(fastlog(x) - math.log10(x)) for x in grid if x >= 1.2e-38)
    CHECK.band('fastlog against log10', worst, 6e-5)

    ps = [f32(k / 64.0) for k in range(-140 * 64, 129 * 64, 13)]
    ps += [f32(v) for v in (-126.0, -126.5, -127.0, -149.0, -200.0, 0.0, -0.0, 1.0, -1.0, 0.5,
                            -0.5, 127.9, 0.1, -0.1, -125.9)]
    w.table('fastpow2', 'fastpow2', [], [(bits(p), bits(fastpow2(p))) for p in ps])
    worst = max(abs(fastpow2(p) / 2.0 ** p - 1) for p in ps if -125 < p < 127)
    CHECK.band('fastpow2 against 2^p', worst, 1e-4)

    pairs = []
    for x in (0.0, 1e-30, 0.001, 0.018, 0.25, 0.5, 1.0, 1.5, 2.0, 10.0, 100.0, 1e6):
        for p in (0.1593017578125, 0.41666666, 0.45, 0.5, 1.0, 2.0, 2.2222223, 2.4, 78.84375,
                  -1.0, -0.5):
            pairs.append((f32(x), K(repr(p))))
    rows = [(bits(x), bits(p), bits(fastpow(x, p))) for x, p in pairs]
    w.table('fastpow', 'fastpow', [], rows)
    worst = max(abs(fastpow(x, p) / x ** p - 1) for x, p in pairs
                if x > 0 and abs(p * math.log2(x)) < 120 and p != 78.84375)
    CHECK.band('fastpow against x^p', worst, 4e-4)

    angles = [f32(k / 256.0) for k in range(-1900, 1901, 3)] + [PI_F, -PI_F, HALF_PI_F, 0.0]
    for name, fn in (('sin_f', sin_f), ('cos_f', cos_f), ('tan_f', tan_f)):
        w.table(name, name, [], [(bits(a), bits(fn(a))) for a in angles])
    worst = max(max(abs(sin_f(a) - math.sin(a)), abs(cos_f(a) - math.cos(a))) for a in angles)
    CHECK.band('sin_f/cos_f against sin/cos', worst, 1.2e-3)

    specials = [0.0, -0.0, 1.0, -1.0, INF, -INF, NAN, 2.5, from_bits(1)]
    rows_min = [(bits(a), bits(b), bits(min_f(a, b))) for a in specials for b in specials]
    rows_max = [(bits(a), bits(b), bits(max_f(a, b))) for a in specials for b in specials]
    w.table('min_f', 'min_f', [], rows_min)
    w.table('max_f', 'max_f', [], rows_max)


def gen_gamma(w):
    rows = [(c, sm_gamma(c, *BT709, 16, 16)) for c in ALL16]
    w.table('gamma_bt709', 'sm_gamma', [str(v) for v in BT709 + (16, 16)], rows)
    check_codes('sm_gamma BT.709', rows, lambda c: exact_bt709(c / 65536.0), 8, 16)

    # exponent == scale: the power is skipped (a plain line with offsets)
    args = (0, 1000, 0, 1200, 1000, -100, 1000, 12, 10)
    w.table('gamma_linear', 'sm_gamma', [str(v) for v in args],
            [(c, sm_gamma(c, *args)) for c in range(0, 4097)])

    # BT.709 inverse
    args = (81, 4500, 0, 1099, 450, 99, 1000, 12, 16)
    rows = [(c, sm_degamma(c, *args)) for c in range(0, 4097)]
    w.table('degamma_bt709', 'sm_degamma', [str(v) for v in args], rows)

    def inv709(y):
        return y / 4.5 if y < 0.081 else ((y + 0.099) / 1.099) ** (1 / 0.45)
    check_codes('sm_degamma BT.709', rows, lambda c: inv709(c / 4096.0), 20, 16)

    fixed = (K('0.018'), K('4.5'), 0.0, K('1.099'), K('0.45004502'), K('-0.099'))
    rows = [(c, sm_gamma_float(c, 16, 16, *fixed)) for c in ALL16]
    w.table('gamma_float_bt709', 'sm_gamma_float', ['16', '16'] + [fbits_arg(f) for f in fixed],
            rows)
    check_codes('sm_gamma_float BT.709', rows, lambda c: exact_bt709(c / 65536.0), 8, 16)

    for gname, gtext in (('24', '2.4'), ('18', '1.8')):
        gamma = K(gtext)
        a = div(K('-0.099'), sub(1.0, gamma))
        T = fastpow(div(mul(gamma, a), K('1.099')), gamma)
        slope = div(a, T)
        params = (T, slope, 0.0, K('1.099'), div(1.0, gamma), K('-0.099'))
        rows = [(c, sm_gamma_float(c, 16, 16, *params)) for c in ALL16]
        w.table('gamma_float_fast' + gname, 'sm_gamma_float',
                ['16', '16'] + [fbits_arg(f) for f in params], rows)

        def exact(c, T=T, slope=slope, g=float(gtext)):
            x = c / 65536.0
            return slope * x if x < T else 1.099 * x ** (1 / g) - 0.099
        check_codes('sm_gamma_float gamma ' + gtext, rows, exact, 12, 16)


def gen_hdr(w):
    for mb in (-5, 100, 1000, 10000, 20000):
        emax = pq_scene_max(mb)
        rows = [(c, sm_pq(c, 16, 16, mb, emax)) for c in ALL16]
        w.table('pq_%d' % mb, 'sm_pq', ['16', '16', str(mb)], rows)
        if mb > 0:
            # The chain ends in x^78.8: fastpow's error grows with the exponent.
            check_codes('sm_pq %d' % mb, rows, lambda c: exact_pq(c / 65536.0, mb), 150, 16)

    # Every brightness at a few codes: the scene scale's mixed float/double
    # step must round the same way for each.
    rows = [(c, mb, sm_pq(c, 16, 16, mb)) for mb in range(-2, 10003, 3)
            for c in (65535, 30000, 900)]
    w.table('pq_by_brightness', 'sm_pq_by_brightness', ['16', '16'], rows)

    rows = [(c, sm_hlg(c, 16, 16)) for c in ALL16]
    w.table('hlg', 'sm_hlg', ['16', '16'], rows)
    check_codes('sm_hlg', rows, lambda c: exact_hlg(c / 65536.0), 4, 16)

    for gain in (-7, -6, 0, 12, 13):
        factor = slog3_gain_factor(gain)
        rows = [(c, sm_slog3(c, 16, 16, gain, factor)) for c in ALL16]
        w.table('slog3_%d' % gain, 'sm_slog3', ['16', '16', str(gain)], rows)
        check_codes('sm_slog3 %d' % gain, rows, lambda c: exact_slog3(c / 65536.0, gain), 4,
                    16)


def gen_knee(w):
    inits = []
    for point in list(range(0, 101, 10)) + [101, 150]:
        for slope in list(range(0, 91, 5)) + [44, 46, 91]:
            inits.append((point, slope))
    rows = []
    for point, slope in inits:
        st, a, b, cc, c, sl = knee_init(point, slope)
        rows.append((point, slope, st, bits(a), bits(b), bits(cc), bits(c), sl))
    w.table('knee_init', 'sm_init_knee_function', [], rows)

    sets = [(50, 0), (50, 20), (50, 44), (50, 45), (50, 46), (50, 60), (70, 89), (80, 90),
            (0, 30), (0, 70), (100, 30), (100, 60), (20, 90)]
    for point, slope in sets:
        rec = knee_init(point, slope)
        rows = [(c, knee_gain(rec, c, 12, 14)) for c in range(0, 4097)]
        w.table('knee_%d_%d' % (point, slope), 'sm_knee_gain_function',
                [str(point), str(slope), '12', '14'], rows)
        if slope not in (45, 90) and point < 100:
            check_knee(point, slope, rec, rows)


def check_knee(point, slope, rec, rows):
    """The gain table against the same curve in double precision with exact
    powers, from the same knee point and tangent (tan_f and the knee point's
    fastpow are checked on their own)."""
    c = rec[4]
    deg = 90 - slope if slope > 44 else slope
    tn = tan_f(f32(deg * math.pi / 180.0))
    aa = -(tn * (c - 1)) / math.sqrt(c * tn - tn - c + 1)
    bb = (c * tn * tn - 2 * c * tn - tn * tn + 2 * c) / (2 * (tn - 1))
    cp = (c * tn * tn - 4 * c * tn - tn * tn + 4 * c) / (4 * (tn - 1))
    worst = 0.0
    for code, got in rows:
        g = code / 4096.0
        if g <= c:
            continue
        y = aa * math.sqrt(g + cp) - bb if slope <= 44 else ((g + bb) / aa) ** 2 - cp
        worst = max(worst, abs(got / 16384.0 * g - y) / max(abs(y), 1.0))
    CHECK.band('knee %d/%d against exact' % (point, slope), worst, 3e-3)


def gen_spline(w):
    master_x = [0, 496, 1008, 1184, 1520, 2032, 2544, 3056, 4080, 5104, 6128, 7152, 9200, 11248,
                13296, 15344, 19440, 23536, 27632, 31728, 40176, 48624, 57072, 65535]
    master_y = [sm_gamma(xv, *BT709, 16, 16) for xv in master_x]
    sets = [
        ('spline_identity', [0, 65535], [0, 65535]),
        ('spline_bt709_master', master_x, master_y),
        ('spline_overshoot', [0, 3000, 6000, 9000, 65535], [0, 65535, 0, 65535, 0]),
        ('spline_wide', [0, 50000, 65535], [65535, 1000, 30000]),
        ('spline_wide4', [65535, 0, 47000, 56000], [100, 20000, 65000, 9000]),
        ('spline_unsorted_offset', [60000, 2000, 30000, 15000], [60000, 1000, 42000, 20000]),
    ]
    evals = list(range(0, 65536)) + [65536, 70000, 0xFFFFFFFF]
    for name, xs, ys in sets:
        prep = spline_prepare(xs, ys)
        rows = [(xv, spline_eval(prep, xv)) for xv in evals]
        args = [str(len(xs))] + [str(v) for v in xs] + [str(v) for v in ys]
        w.table(name, 'spline', args, rows)
        worst = 0.0
        for xv, got in rows[:65536:7]:
            worst = max(worst, abs(got - exact_spline(xs, ys, xv)))
        CHECK.band(name + ' against a double-precision spline', worst, 1.5)


def gen_integer(w):
    ins = set(range(0, 2050)) | {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFE0001, 0xFFFE0000, 0xFFFF0000,
                                 0x7FFFFFFF, 0x80000000, 0x40000000, 0x3FFFFFFF}
    for k in list(range(2, 70000, 97)) + [46340, 46341, 65534, 65535]:
        for d in (-1, 0, 1, k - 1, k, k + 1):
            v = k * k + d
            if 0 <= v <= 0xFFFFFFFF:
                ins.add(v)
    rows = [(a, sqrt_u32(a)) for a in sorted(ins)]
    w.table('sqrt_u32', 'sqrt_u32', [], rows)
    bad = [a for a, r in rows if r != (math.isqrt(a) + (1 if a - math.isqrt(a) ** 2 >
                                                        math.isqrt(a) else 0))]
    CHECK.band('sqrt_u32 against exact rounding (mismatches)', len(bad), 0)

    rows = [(a, sqrt_u16(a)) for a in range(0, 65536)]
    w.table('sqrt_u16', 'sqrt_u16', [], rows)
    bad = [a for a, r in rows if r != round(math.sqrt(a))]
    CHECK.band('sqrt_u16 against exact rounding (mismatches)', len(bad), 0)

    for args in ((3, -1000, 4, 12, 10), (-2, 70000, 3, 16, 12), (5, 7, 0, 8, 8),
                 (0, 0, 0, 8, 8)):
        rows = [(c, sm_linear(c, *args)) for c in range(0, 2 ** args[3] + 2)]
        w.table('linear_%d_%d_%d' % args[:3], 'sm_linear', [str(v) for v in args], rows)

    # FIR: wrapping sums, the write position wrapping at taps, and the
    # longest line.
    seq = [((k * 2654435761) & 0xFFFFFFFF) - (1 << 31) for k in range(1, 600)]
    seq = [v >> 12 if k % 3 else v for k, v in enumerate(seq)]
    for taps, coeff in ((1, [-3]), (5, [1, -2, 3, 0x40000000, -7]),
                        (256, [(j * 7919) % 2001 - 1000 for j in range(256)])):
        out = fir(coeff, taps, seq)
        args = [str(taps)] + [str(c) for c in coeff]
        w.table('fir_%d' % taps, 'sm_fir_filter', args, list(zip(seq, out)))


# ------------------------------------------------ look-up and ISP gain tables
#
# Whole tables as the LUT driver and the ISP's local corrections write them:
# rows are (entry index, word).  Node positions come from the segment tables
# (first position + (i - first index) * spacing, limited to 65535).

LUT_SEGMENTS = {
    128: ([0, 1024, 3072, 8192, 27648], [64, 128, 256, 512, 1024], [0, 16, 32, 52, 90]),
    1024: ([0, 1024, 3072, 8192, 28544], [8, 16, 32, 64, 128], [0, 128, 256, 416, 734]),
}


def lut_node(size, i):
    first, spacing, index = LUT_SEGMENTS[size]
    s = 4
    while s > 0 and i < index[s]:
        s -= 1
    return min(first[s] + (i - index[s]) * spacing[s], 65535)


def lut_rows(size, value):
    return [(i, value(lut_node(size, i))) for i in range(size)]


def lsc_positions():
    pos = list(range(0, 129, 4)) + list(range(130, 195, 2)) + list(range(195, 257))
    assert len(pos) == 128
    return pos


def lsc_table(k, o, s):
    ka = mul(2.0, fastpow(k, 2.0))
    kb = fastpow(k, 4.0)
    w = div(mul(s, PI_F), sub(1.0, o))
    rows = []
    for j, v in enumerate(lsc_positions()):
        l = div(i2f(v), 256.0)
        poly = add(add(1.0, mul(ka, fastpow(l, 2.0))), mul(kb, fastpow(l, 4.0)))
        angle = min_f(mul(w, max_f(sub(l, o), 0.0)), K('2.635'))
        gain = mul(mul(div(2.0, add(cos_f(angle), 1.0)), poly), 16384.0)
        rows.append((j, min(trunc_u32(gain), 0x3FFFF)))
    return rows


def gen_lut(w):
    for size in (128, 1024):
        w.table('lut_nodes_%d' % size, 'lut_nodes', [str(size)],
                [(i, lut_node(size, i)) for i in range(size)])

    # Sample curves: master then colour, every entry colour(master(node)).
    master_x = [0, 496, 1008, 1184, 1520, 2032, 2544, 3056, 4080, 5104, 6128, 7152, 9200, 11248,
                13296, 15344, 19440, 23536, 27632, 31728, 40176, 48624, 57072, 65535]
    master_y = [sm_gamma(xv, *BT709, 16, 16) for xv in master_x]
    line = ([0, 65535], [0, 65535])
    curve24 = ([65535 - 2800 * k for k in range(23)] + [1000],
               [min(65535, (k * k * 131) % 65536) for k in range(24)])
    sets = [
        ('lut_samples_lines', line, line),
        ('lut_samples_factory', (master_x, master_y), line),
        ('lut_samples_24', line, curve24),
        ('lut_samples_factory_24', (master_x, master_y), curve24),
    ]
    for name, (mx, my), (cx, cy) in sets:
        master = spline_prepare(mx, my)
        colour = spline_prepare(cx, cy)
        rows = lut_rows(1024, lambda p: spline_eval(colour, spline_eval(master, p)))
        args = [str(len(mx))] + [str(v) for v in mx] + [str(v) for v in my] + \
            [str(len(cx))] + [str(v) for v in cx] + [str(v) for v in cy]
        w.table(name, 'lut_samples', args, rows)

    for gname, gtext in (('1_1', '1.1'), ('2_222', '2.222'), ('3_0', '3.0')):
        gamma = K(gtext)
        a = div(K('-0.099'), sub(1.0, gamma))
        T = fastpow(div(mul(gamma, a), K('1.099')), gamma)
        slope = div(a, T)
        inv = div(1.0, gamma)
        rows = lut_rows(128, lambda p: sm_gamma_float(p, 16, 16, T, slope, 0.0, K('1.099'), inv,
                                                      K('-0.099')))
        w.table('lut_fast_gamma_' + gname, 'lut_fast_gamma', [fbits_arg(gamma)], rows)

    fixed = (K('0.018'), K('4.5'), 0.0, K('1.099'), K('0.45004502'), K('-0.099'))
    w.table('lut_fixed_bt709', 'lut_fixed', ['0', '0'],
            lut_rows(128, lambda p: sm_gamma_float(p, 16, 16, *fixed)))
    for mb in (0, 10000):
        w.table('lut_fixed_pq_%d' % mb, 'lut_fixed', ['1', str(mb)],
                lut_rows(1024, lambda p: sm_pq(p, 16, 16, mb)))
    w.table('lut_fixed_hlg', 'lut_fixed', ['2', '0'], lut_rows(1024, lambda p: sm_hlg(p, 16, 16)))
    for gain in (-6, 12):
        w.table('lut_fixed_slog3_%d' % gain, 'lut_fixed', ['3', str(gain)],
                lut_rows(1024, lambda p: sm_slog3(p, 16, 16, gain)))

    # Lens shading: unity, the range ends, the angle cap.
    for name, k, o, s in (('unity', '0', '0', '0'), ('k2', '2', '0', '0'),
                          ('slope2', '0', '0', '2'), ('offset_high', '1', '0.99', '2'),
                          ('mid', '0.5', '0.25', '1'), ('capped', '2', '0.5', '2')):
        kf, of, sf = K(k), K(o), K(s)
        rows = lsc_table(kf, of, sf)
        w.table('lsc_' + name, 'lsc_table', [fbits_arg(kf), fbits_arg(of), fbits_arg(sf)], rows)
    unity = lsc_table(0.0, 0.0, 0.0)
    CHECK.band('lens shading k 0 offset 0 slope 0 is unity (mismatches)',
               sum(1 for _, g in unity if g != 16384), 0)

    # WDR: the knee gain at level i / 1024 in Q14, limited to 18 bits.
    for point, slope in ((0, 45), (100, 30), (50, 0), (50, 30), (0, 60), (70, 89), (20, 90),
                         (100, 90), (0, 0)):
        rec = knee_init(point, slope)
        rows = [(i, min(knee_gain(rec, 4 * i, 12, 14), 0x3FFFF)) for i in range(1024)]
        w.table('wdr_%d_%d' % (point, slope), 'wdr_table', [str(point), str(slope)], rows)


def main():
    args = sys.argv[1:]
    if args and args[0] == '-v':
        CHECK.verbose = True
        args = args[1:]
    if len(args) != 1:
        sys.stderr.write('usage: %s [-v] OUTPUT_DIR\n' % sys.argv[0])
        return 2
    outdir = args[0]
    os.makedirs(outdir, exist_ok=True)
    # No index until every table is written and checked: a failed run must
    # not leave a usable-looking set behind.
    index = os.path.join(outdir, 'index.txt')
    if os.path.exists(index):
        os.remove(index)
    w = Writer(outdir)
    for step in (gen_fast, gen_gamma, gen_hdr, gen_knee, gen_spline, gen_integer, gen_lut):
        step(w)
    if CHECK.failures:
        for f in CHECK.failures:
            sys.stderr.write('self-check: %s\n' % f)
        return 1
    w.finish()
    return 0


if __name__ == '__main__':
    sys.exit(main())
