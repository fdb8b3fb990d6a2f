"""STL components and KPSS statistics from statsmodels for the STL and KPSS tests.

Decomposes real series of data/ with statsmodels' STL (a port of the
Fortran of Cleveland et al. 1990) in several configurations, and computes the
KPSS level-stationarity statistic and p-value with
statsmodels.tsa.stattools.kpss(x, regression="c", nlags=floor(3*sqrt(n)/13))
on the series and their differences. Writes tests/core/stl_kpss_oracle.hpp,
which test_stl.cpp and test_kpss.cpp compare against.

STL configurations:
  "mstl":     the decomposition R's forecast::mstl makes for one period (R's
              stl defaults with s.window = 11): seasonal 11, degree 0, trend
              the smallest odd integer >= 1.5 p / (1 - 1.5/11), low_pass the
              smallest odd integer > p (p even here), degrees 1, every jump
              ceil(window/10), 2 inner passes, no robustness. With it the
              seasonal strength max(0, min(1, 1 - var(R)/var(S + R))) (sample
              variances) is stored too.
  "default":  statsmodels' defaults (seasonal 7, degrees 1, jumps 1), non-robust,
              5 inner passes.
  "robust":   statsmodels' defaults with robust=True, 2 inner passes, 15 outer.
  "custom":   windows, degrees and jumps given explicitly (interpolation end
              rules, spans longer than the cycle-subseries).

Run from the repository root:  python3 tests/core/oracles/make_stl_kpss_oracle.py
"""

import math
import pathlib
import warnings

import numpy as np
import statsmodels
from statsmodels.tsa.seasonal import STL
from statsmodels.tsa.stattools import kpss

ROOT = pathlib.Path(__file__).resolve().parents[3]
OUT = ROOT / "tests" / "core" / "stl_kpss_oracle.hpp"


def load(name, log=False, head=0):
    v = np.loadtxt(ROOT / "data" / f"{name}.csv", skiprows=1)
    if head:
        v = v[:head]
    return np.log(v) if log else v


def next_odd(x):
    return x if x % 2 else x + 1


def mstl_config(p):
    trend = next_odd(math.ceil(1.5 * p / (1 - 1.5 / 11)))
    low = next_odd(p)
    return dict(seasonal=11, trend=trend, low_pass=low, seasonal_deg=0, trend_deg=1, low_pass_deg=1,
                seasonal_jump=2, trend_jump=math.ceil(trend / 10), low_pass_jump=math.ceil(low / 10),
                robust=False, inner=2, outer=0)


def default_config(p, robust=False):
    trend = next_odd(math.ceil(1.5 * p / (1 - 1.5 / 7)))
    return dict(seasonal=7, trend=trend, low_pass=next_odd(p + 1), seasonal_deg=1, trend_deg=1, low_pass_deg=1,
                seasonal_jump=1, trend_jump=1, low_pass_jump=1, robust=robust,
                inner=2 if robust else 5, outer=15 if robust else 0)


def custom(**kw):
    return kw


# name, series, log, first values only (0: all), period, kind, configuration
STL_CASES = [
    ("mstl_air", "AirPassengers", False, 0, 12, "mstl", None),
    ("mstl_log_air", "AirPassengers", True, 0, 12, "mstl", None),
    ("mstl_usacc", "USAccDeaths", False, 0, 12, "mstl", None),
    ("mstl_seatbelts_killed", "Seatbelts_DriversKilled", False, 0, 12, "mstl", None),
    ("mstl_seatbelts_front", "Seatbelts_front", False, 0, 12, "mstl", None),
    ("mstl_freeny_p4", "freeny.y", False, 0, 4, "mstl", None),
    ("mstl_sunspot", "sunspot.month", False, 0, 12, "mstl", None),
    ("mstl_taylor_p48", "taylor", False, 0, 48, "mstl", None),
    ("mstl_dax_p260", "EuStockMarkets_DAX", False, 0, 260, "mstl", None),
    ("mstl_nile_p2", "Nile", False, 0, 2, "mstl", None),
    ("mstl_air_first25", "AirPassengers", False, 25, 12, "mstl", None),
    ("default_air", "AirPassengers", False, 0, 12, "default", None),
    ("default_usacc", "USAccDeaths", False, 0, 12, "default", None),
    ("default_freeny_p4", "freeny.y", False, 0, 4, "default", None),
    ("default_taylor_p48", "taylor", False, 0, 48, "default", None),
    ("default_air_first24", "AirPassengers", False, 24, 12, "default", None),
    ("robust_log_air", "AirPassengers", True, 0, 12, "robust", None),
    ("robust_usacc", "USAccDeaths", False, 0, 12, "robust", None),
    ("robust_seatbelts_killed", "Seatbelts_DriversKilled", False, 0, 12, "robust", None),
    ("robust_sunspot", "sunspot.month", False, 0, 12, "robust", None),
    ("custom_lynx_p10_jumps", "lynx", False, 0, 10, "custom",
     custom(seasonal=13, trend=23, low_pass=11, seasonal_deg=1, trend_deg=0, low_pass_deg=0,
            seasonal_jump=3, trend_jump=5, low_pass_jump=4, robust=False, inner=3, outer=0)),
    ("custom_nile_p2_long_span", "Nile", False, 0, 2, "custom",
     custom(seasonal=101, trend=9, low_pass=3, seasonal_deg=1, trend_deg=1, low_pass_deg=1,
            seasonal_jump=7, trend_jump=2, low_pass_jump=1, robust=True, inner=1, outer=4)),
]

# name, series, log, seasonal differences at lag s (D, s), ordinary differences d
KPSS_CASES = [
    ("air", "AirPassengers", False, 0, 0, 0),
    ("air_d1", "AirPassengers", False, 0, 0, 1),
    ("log_air_D1", "AirPassengers", True, 1, 12, 0),
    ("log_air_D1_d1", "AirPassengers", True, 1, 12, 1),
    ("usacc", "USAccDeaths", False, 0, 0, 0),
    ("usacc_D1", "USAccDeaths", False, 1, 12, 0),
    ("seatbelts_killed", "Seatbelts_DriversKilled", False, 0, 0, 0),
    ("seatbelts_killed_D1", "Seatbelts_DriversKilled", False, 1, 12, 0),
    ("seatbelts_front_d1", "Seatbelts_front", False, 0, 0, 1),
    ("freeny", "freeny.y", False, 0, 0, 0),
    ("freeny_d1", "freeny.y", False, 0, 0, 1),
    ("nile", "Nile", False, 0, 0, 0),
    ("nile_d1", "Nile", False, 0, 0, 1),
    ("lynx", "lynx", False, 0, 0, 0),
    ("log_lynx", "lynx", True, 0, 0, 0),
    ("sunspot", "sunspot.month", False, 0, 0, 0),
    ("sunspot_d1", "sunspot.month", False, 0, 0, 1),
    ("taylor", "taylor", False, 0, 0, 0),
    ("taylor_D1", "taylor", False, 1, 48, 0),
    ("dax", "EuStockMarkets_DAX", False, 0, 0, 0),
    ("dax_d1", "EuStockMarkets_DAX", False, 0, 0, 1),
    ("dax_d2", "EuStockMarkets_DAX", False, 0, 0, 2),
]


def config_for(kind, p, given):
    if kind == "mstl":
        return mstl_config(p)
    if kind == "default":
        return default_config(p)
    if kind == "robust":
        return default_config(p, robust=True)
    return given


def decompose(y, p, c):
    res = STL(y, period=p, seasonal=c["seasonal"], trend=c["trend"], low_pass=c["low_pass"],
              seasonal_deg=c["seasonal_deg"], trend_deg=c["trend_deg"], low_pass_deg=c["low_pass_deg"],
              robust=c["robust"], seasonal_jump=c["seasonal_jump"], trend_jump=c["trend_jump"],
              low_pass_jump=c["low_pass_jump"]).fit(inner_iter=c["inner"], outer_iter=c["outer"])
    return np.asarray(res.seasonal), np.asarray(res.trend), np.asarray(res.resid)


def differenced(y, D, s, d):
    for _ in range(D):
        y = y[s:] - y[:-s]
    for _ in range(d):
        y = np.diff(y)
    return y


def floats(values):
    return ", ".join(repr(float(v)) for v in values)


def wrapped(values, indent="    ", per_line=6):
    items = [repr(float(v)) for v in values]
    return "\n".join(indent + ", ".join(items[i:i + per_line]) + "," for i in range(0, len(items), per_line))


def main():
    lines = [
        "// Generated by tests/core/oracles/make_stl_kpss_oracle.py (statsmodels "
        + statsmodels.__version__ + ", NumPy " + np.__version__ + ":",
        "// statsmodels.tsa.seasonal.STL and statsmodels.tsa.stattools.kpss); do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <span>",
        "",
        "namespace stl_kpss_oracle {",
        "",
    ]
    table = []
    for name, series, take_log, head, p, kind, given in STL_CASES:
        y = load(series, take_log, head)
        c = config_for(kind, p, given)
        s, t, r = decompose(y, p, c)
        assert np.allclose(s + t + r, y, rtol=0, atol=1e-9 * max(1.0, np.abs(y).max()))
        strength = max(0.0, min(1.0, 1.0 - np.var(r, ddof=1) / np.var(s + r, ddof=1))) if kind == "mstl" else -1.0
        lines.append(f"inline constexpr double {name}_seasonal[] = {{")
        lines.append(wrapped(s))
        lines.append("};")
        lines.append(f"inline constexpr double {name}_trend[] = {{")
        lines.append(wrapped(t))
        lines.append("};")
        table.append(
            f'    {{"{name}", "{series}", {str(take_log).lower()}, {head}, {p}, {c["seasonal"]}, {c["trend"]}, '
            f'{c["low_pass"]}, {c["seasonal_deg"]}, {c["trend_deg"]}, {c["low_pass_deg"]}, {c["seasonal_jump"]}, '
            f'{c["trend_jump"]}, {c["low_pass_jump"]}, {str(c["robust"]).lower()}, {c["inner"]}, {c["outer"]}, '
            f"{repr(float(strength))}, {name}_seasonal, {name}_trend}},")
    lines += [
        "",
        "struct StlCase {",
        "    const char* name;",
        "    const char* series;  // file in data/",
        "    bool log;            // decompose the logarithm",
        "    std::uint64_t head;  // first values only; 0 for all",
        "    std::uint64_t period, seasonal, trend, low_pass;",
        "    int seasonal_deg, trend_deg, low_pass_deg;",
        "    std::uint64_t seasonal_jump, trend_jump, low_pass_jump;",
        "    bool robust;",
        "    std::uint64_t inner, outer;",
        "    double strength;  // 1 - var(R)/var(S + R) clamped to [0, 1]; -1 where not computed",
        "    std::span<const double> seasonal_component;",
        "    std::span<const double> trend_component;",
        "};",
        "",
        "inline constexpr StlCase stl_cases[] = {",
    ] + table + ["};", ""]

    lines += [
        "struct KpssCase {",
        "    const char* name;",
        "    const char* series;  // file in data/",
        "    bool log;",
        "    std::uint64_t D, s, d;  // D differences at lag s, then d at lag 1",
        "    std::uint64_t n, lags;  // length after differencing; floor(3 sqrt(n) / 13)",
        "    double statistic, pvalue;",
        "};",
        "",
        "inline constexpr KpssCase kpss_cases[] = {",
    ]
    for name, series, take_log, D, s, d in KPSS_CASES:
        x = differenced(load(series, take_log), D, s, d)
        n = x.size
        lags = int(math.floor(3 * math.sqrt(n) / 13))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the p-value-outside-the-table notice
            stat, pvalue, used, _ = kpss(x, regression="c", nlags=lags)
        assert used == lags
        lines.append(f'    {{"{name}", "{series}", {str(take_log).lower()}, {D}, {s}, {d}, {n}, {lags}, '
                     f"{repr(float(stat))}, {repr(float(pvalue))}}},")
    lines += ["};", "", "}  // namespace stl_kpss_oracle", ""]
    OUT.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
