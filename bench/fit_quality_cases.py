"""Real (series, model) cases for measuring how close a fit gets to the maximum likelihood.

The series are public-domain data sets distributed with R: those of the
repository's data directory and those written by bench/data/fetch_r_datasets.R
into bench/data (see bench/data/README.md for their origin).  The models are
the ones a forecaster would try on each series, including those that are hard
to fit: a constant on level data whose mean is far from zero, constant and
slope, a slope alone, seasonal models with periods 4 and 12, one and two
regressors, over-parameterised orders, and no, one or two differences.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from functools import cache
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
BENCH_DATA = ROOT / "bench" / "data"
REPO_DATA = ROOT / "data"


@cache
def load(name: str) -> np.ndarray:
    """One column "value" under a header line, from bench/data or data/."""
    for folder in (BENCH_DATA, REPO_DATA):
        path = folder / f"{name}.csv"
        if path.exists():
            values = np.loadtxt(path, skiprows=1, dtype=np.float64)
            values.setflags(write=False)
            return values
    raise FileNotFoundError(f"no series {name!r} in {BENCH_DATA} or {REPO_DATA}")


@dataclass(frozen=True)
class QualityCase:
    name: str
    y: np.ndarray = field(repr=False)
    order: tuple[int, int, int]
    seasonal: tuple[int, int, int, int]
    trend: str
    exog: np.ndarray | None = field(default=None, repr=False)

    def kwargs(self) -> dict:
        """Keyword arguments shared by velmora's fit and likelihood and statsmodels' SARIMAX."""
        return {"exog": self.exog, "trend": self.trend}

    @property
    def n_exog(self) -> int:
        return 0 if self.exog is None else self.exog.shape[1]


NS = (0, 0, 0, 0)


def _columns(*cols: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(np.column_stack(cols))


def quality_cases() -> list[QualityCase]:
    huron = load("LakeHuron")
    nile = load("Nile")
    nhtemp = load("nhtemp")
    lh = load("lh")
    sunspot_y = load("sunspot.year")
    lynx = np.log(load("lynx"))
    www = load("WWWusage")
    disc = load("discoveries")
    tree = load("treering_1_1000")
    pres = load("presidents_32_110")
    beaver = load("beaver1.temp")
    bj = load("BJsales")
    bj_lead = load("BJsales.lead")
    uspop = load("uspop")
    airmiles = np.log(load("airmiles"))
    austres = load("austres")
    freeny = load("freeny.y")
    f_price = load("freeny.x.price.index")
    f_income = load("freeny.x.income.level")
    drivers = np.log(load("Seatbelts.drivers"))
    petrol = np.log(load("Seatbelts.PetrolPrice"))
    law = load("Seatbelts.law")
    killed = np.log(load("Seatbelts_DriversKilled"))
    nottem = load("nottem")
    co2 = load("co2")
    air = np.log(load("AirPassengers"))
    accd = load("USAccDeaths")
    ukdd = np.log(load("UKDriverDeaths"))
    ldeaths = load("ldeaths")
    mdeaths = load("mdeaths")
    fdeaths = load("fdeaths")
    ukgas = np.log(load("UKgas"))
    jj = np.log(load("JohnsonJohnson"))
    sunspot_m = load("sunspot.month")
    ftse = np.log(load("EuStockMarkets.FTSE"))
    dax = np.log(load("EuStockMarkets_DAX"))
    taylor = load("taylor")

    C = QualityCase
    return [
        # Level data with a constant: the mean is far from zero.
        C("LakeHuron_200_c", huron, (2, 0, 0), NS, "c"),
        C("LakeHuron_100_c", huron, (1, 0, 0), NS, "c"),
        C("LakeHuron_101_c", huron, (1, 0, 1), NS, "c"),
        C("LakeHuron_202_c", huron, (2, 0, 2), NS, "c"),
        C("LakeHuron_101_ct", huron, (1, 0, 1), NS, "ct"),
        C("LakeHuron_200_ct", huron, (2, 0, 0), NS, "ct"),
        C("LakeHuron_100_t", huron, (1, 0, 0), NS, "t"),
        C("LakeHuron_111_n", huron, (1, 1, 1), NS, "n"),
        C("Nile_101_c", nile, (1, 0, 1), NS, "c"),
        C("Nile_200_c", nile, (2, 0, 0), NS, "c"),
        C("Nile_303_c", nile, (3, 0, 3), NS, "c"),
        C("Nile_011_n", nile, (0, 1, 1), NS, "n"),
        C("Nile_111_c", nile, (1, 1, 1), NS, "c"),
        C("Nile_313_n", nile, (3, 1, 3), NS, "n"),
        C("nhtemp_100_c", nhtemp, (1, 0, 0), NS, "c"),
        C("nhtemp_101_c", nhtemp, (1, 0, 1), NS, "c"),
        C("nhtemp_101_ct", nhtemp, (1, 0, 1), NS, "ct"),
        C("nhtemp_011_c", nhtemp, (0, 1, 1), NS, "c"),
        C("lh_100_c", lh, (1, 0, 0), NS, "c"),
        C("lh_300_c", lh, (3, 0, 0), NS, "c"),
        C("lh_101_c", lh, (1, 0, 1), NS, "c"),
        C("sunspot.year_200_c", sunspot_y, (2, 0, 0), NS, "c"),
        C("sunspot.year_201_c", sunspot_y, (2, 0, 1), NS, "c"),
        C("sunspot.year_303_c", sunspot_y, (3, 0, 3), NS, "c"),
        C("lynx_200_c", lynx, (2, 0, 0), NS, "c"),
        C("lynx_404_c", lynx, (4, 0, 4), NS, "c"),
        C("discoveries_101_c", disc, (1, 0, 1), NS, "c"),
        C("discoveries_200_c", disc, (2, 0, 0), NS, "c"),
        C("treering_201_c", tree, (2, 0, 1), NS, "c"),
        C("treering_100_c", tree, (1, 0, 0), NS, "c"),
        C("presidents_100_c", pres, (1, 0, 0), NS, "c"),
        C("presidents_101_c", pres, (1, 0, 1), NS, "c"),
        C("beaver1_100_c", beaver, (1, 0, 0), NS, "c"),
        C("beaver1_101_ct", beaver, (1, 0, 1), NS, "ct"),
        C("sunspot.month_202_c", sunspot_m, (2, 0, 2), NS, "c"),
        C("taylor_201_c", taylor, (2, 0, 1), NS, "c"),
        # Differenced data: drift, slope, second differences.
        C("WWWusage_111_n", www, (1, 1, 1), NS, "n"),
        C("WWWusage_310_n", www, (3, 1, 0), NS, "n"),
        C("WWWusage_022_n", www, (0, 2, 2), NS, "n"),
        C("WWWusage_313_n", www, (3, 1, 3), NS, "n"),
        C("BJsales_011_n", bj, (0, 1, 1), NS, "n"),
        C("BJsales_111_c", bj, (1, 1, 1), NS, "c"),
        C("BJsales_022_n", bj, (0, 2, 2), NS, "n"),
        C("BJsales_110_t", bj, (1, 1, 0), NS, "t"),
        C("BJsales_lead_111_c", bj, (1, 1, 1), NS, "c", _columns(bj_lead)),
        C("uspop_021_n", uspop, (0, 2, 1), NS, "n"),
        C("uspop_110_c", uspop, (1, 1, 0), NS, "c"),
        C("airmiles_011_c", airmiles, (0, 1, 1), NS, "c"),
        C("airmiles_110_t", airmiles, (1, 1, 0), NS, "t"),
        C("airmiles_110_ct", airmiles, (1, 1, 0), NS, "ct"),
        C("austres_110_c", austres, (1, 1, 0), NS, "c"),
        C("austres_110_t", austres, (1, 1, 0), NS, "t"),
        C("austres_021_n", austres, (0, 2, 1), NS, "n"),
        C("austres_200_ct", austres, (2, 0, 0), NS, "ct"),
        C("ftse_110_c", ftse, (1, 1, 0), NS, "c"),
        C("dax_011_c", dax, (0, 1, 1), NS, "c"),
        # Regressors.
        C("freeny_110_t", freeny, (1, 1, 0), NS, "t"),
        C("freeny_100_ct", freeny, (1, 0, 0), NS, "ct"),
        C("freeny_price_100_c", freeny, (1, 0, 0), NS, "c", _columns(f_price)),
        C("freeny_price_income_100_c", freeny, (1, 0, 0), NS, "c", _columns(f_price, f_income)),
        C("freeny_price_income_110_n", freeny, (1, 1, 0), NS, "n", _columns(f_price, f_income)),
        C("drivers_100_100_12_c_petrol_law", drivers, (1, 0, 0), (1, 0, 0, 12), "c", _columns(petrol, law)),
        C("drivers_011_011_12_law", drivers, (0, 1, 1), (0, 1, 1, 12), "n", _columns(law)),
        C("drivers_101_011_12_c_law", drivers, (1, 0, 1), (0, 1, 1, 12), "c", _columns(law)),
        C("drivers_200_101_12_c_petrol_law", drivers, (2, 0, 0), (1, 0, 1, 12), "c", _columns(petrol, law)),
        C("killed_100_100_12_c_law", killed, (1, 0, 0), (1, 0, 0, 12), "c", _columns(law)),
        # Seasonal, period 12.
        C("nottem_100_101_12_c", nottem, (1, 0, 0), (1, 0, 1, 12), "c"),
        C("nottem_200_100_12_c", nottem, (2, 0, 0), (1, 0, 0, 12), "c"),
        C("nottem_101_011_12_n", nottem, (1, 0, 1), (0, 1, 1, 12), "n"),
        C("nottem_100_200_12_c", nottem, (1, 0, 0), (2, 0, 0, 12), "c"),
        C("co2_011_011_12_n", co2, (0, 1, 1), (0, 1, 1, 12), "n"),
        C("co2_111_011_12_n", co2, (1, 1, 1), (0, 1, 1, 12), "n"),
        C("co2_211_011_12_n", co2, (2, 1, 1), (0, 1, 1, 12), "n"),
        C("co2_110_110_12_n", co2, (1, 1, 0), (1, 1, 0, 12), "n"),
        C("co2_100_101_12_ct", co2, (1, 0, 0), (1, 0, 1, 12), "ct"),
        C("air_011_011_12_n", air, (0, 1, 1), (0, 1, 1, 12), "n"),
        C("air_211_011_12_n", air, (2, 1, 1), (0, 1, 1, 12), "n"),
        C("air_100_011_12_c", air, (1, 0, 0), (0, 1, 1, 12), "c"),
        C("air_212_111_12_n", air, (2, 1, 2), (1, 1, 1, 12), "n"),
        C("air_110_101_12_c", air, (1, 1, 0), (1, 0, 1, 12), "c"),
        C("USAccDeaths_011_011_12_n", accd, (0, 1, 1), (0, 1, 1, 12), "n"),
        C("USAccDeaths_100_101_12_c", accd, (1, 0, 0), (1, 0, 1, 12), "c"),
        C("USAccDeaths_211_011_12_n", accd, (2, 1, 1), (0, 1, 1, 12), "n"),
        C("UKDriverDeaths_011_011_12_n", ukdd, (0, 1, 1), (0, 1, 1, 12), "n"),
        C("UKDriverDeaths_100_101_12_c", ukdd, (1, 0, 0), (1, 0, 1, 12), "c"),
        C("UKDriverDeaths_101_110_12_n", ukdd, (1, 0, 1), (1, 1, 0, 12), "n"),
        C("ldeaths_100_101_12_c", ldeaths, (1, 0, 0), (1, 0, 1, 12), "c"),
        C("ldeaths_001_011_12_c", ldeaths, (0, 0, 1), (0, 1, 1, 12), "c"),
        C("mdeaths_101_100_12_c", mdeaths, (1, 0, 1), (1, 0, 0, 12), "c"),
        C("fdeaths_100_101_12_c", fdeaths, (1, 0, 0), (1, 0, 1, 12), "c"),
        C("fdeaths_011_011_12_n", fdeaths, (0, 1, 1), (0, 1, 1, 12), "n"),
        # Seasonal, period 4.
        C("UKgas_011_011_4_n", ukgas, (0, 1, 1), (0, 1, 1, 4), "n"),
        C("UKgas_101_110_4_c", ukgas, (1, 0, 1), (1, 1, 0, 4), "c"),
        C("UKgas_212_101_4_n", ukgas, (2, 1, 2), (1, 0, 1, 4), "n"),
        C("UKgas_110_100_4_c", ukgas, (1, 1, 0), (1, 0, 0, 4), "c"),
        C("JohnsonJohnson_011_011_4_n", jj, (0, 1, 1), (0, 1, 1, 4), "n"),
        C("JohnsonJohnson_101_110_4_c", jj, (1, 0, 1), (1, 1, 0, 4), "c"),
        C("JohnsonJohnson_212_101_4_n", jj, (2, 1, 2), (1, 0, 1, 4), "n"),
        C("JohnsonJohnson_100_100_4_ct", jj, (1, 0, 0), (1, 0, 0, 4), "ct"),
        C("austres_110_001_4_c", austres, (1, 1, 0), (0, 0, 1, 4), "c"),
        C("freeny_100_100_4_c", freeny, (1, 0, 0), (1, 0, 0, 4), "c"),
    ]


def cases_by_name(names: list[str] | None = None) -> list[QualityCase]:
    cases = quality_cases()
    if not names:
        return cases
    index = {case.name: case for case in cases}
    missing = [name for name in names if name not in index]
    if missing:
        raise SystemExit(f"unknown case(s): {', '.join(missing)}")
    return [index[name] for name in names]
