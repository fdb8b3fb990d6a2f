"""Models on real series used by the fit tests and the fitting benchmark.

All series are public-domain data sets distributed with R (see the data
directory); each case names the series, the model and its regressors.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

DATA_DIR = Path(__file__).resolve().parents[2] / "data"


def load(name: str) -> np.ndarray:
    """One column "value" under a header line."""
    return np.loadtxt(DATA_DIR / f"{name}.csv", skiprows=1, dtype=np.float64)


@dataclass(frozen=True)
class FitCase:
    name: str
    y: np.ndarray = field(repr=False)
    order: tuple
    seasonal: tuple
    trend: str
    exog: np.ndarray | None = field(default=None, repr=False)

    def kwargs(self) -> dict:
        """Keyword arguments shared by sarimax_fit and statsmodels' SARIMAX."""
        return {"exog": self.exog, "trend": self.trend}


def _seatbelt_law() -> np.ndarray:
    """The compulsory seat-belt law, in force from February 1983 (month 170
    of the series starting January 1969)."""
    law = np.zeros(192)
    law[169:] = 1.0
    return law


def fit_cases() -> list[FitCase]:
    air = np.log(load("AirPassengers"))
    nile = load("Nile")
    lynx = np.log10(load("lynx"))
    deaths = load("USAccDeaths")
    drivers = np.log(load("Seatbelts_DriversKilled"))
    front = np.log(load("Seatbelts_front"))
    freeny = load("freeny.y")
    sunspots = load("sunspot.month")
    dax = np.log(load("EuStockMarkets_DAX"))
    law = _seatbelt_law()
    return [
        FitCase("air_airline", air, (0, 1, 1), (0, 1, 1, 12), "n"),
        FitCase("air_211_111", air, (2, 1, 1), (1, 1, 1, 12), "n"),
        FitCase("air_100_011_c", air, (1, 0, 0), (0, 1, 1, 12), "c"),
        FitCase("nile_111", nile, (1, 1, 1), (0, 0, 0, 0), "n"),
        FitCase("nile_101_c", nile, (1, 0, 1), (0, 0, 0, 0), "c"),
        FitCase("nile_011_t", nile, (0, 1, 1), (0, 0, 0, 0), "t"),
        FitCase("lynx_200_c", lynx, (2, 0, 0), (0, 0, 0, 0), "c"),
        FitCase("lynx_201_c", lynx, (2, 0, 1), (0, 0, 0, 0), "c"),
        FitCase("deaths_airline", deaths, (0, 1, 1), (0, 1, 1, 12), "n"),
        FitCase("deaths_100_011_c", deaths, (1, 0, 0), (0, 1, 1, 12), "c"),
        FitCase("drivers_law", drivers, (1, 0, 0), (1, 0, 0, 12), "c", law[:, None]),
        FitCase("drivers_front_law_ct", drivers, (1, 0, 1), (0, 1, 1, 12), "ct", np.column_stack([front, law])),
        FitCase("freeny_110_t", freeny, (1, 1, 0), (0, 0, 0, 0), "t"),
        FitCase("freeny_100_ct", freeny, (1, 0, 0), (0, 0, 0, 0), "ct"),
        FitCase("sunspots_201_c", sunspots, (2, 0, 1), (0, 0, 0, 0), "c"),
        FitCase("dax_111", dax, (1, 1, 1), (0, 0, 0, 0), "n"),
    ]
