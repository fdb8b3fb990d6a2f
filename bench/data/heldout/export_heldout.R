# Writes the held-out series of bench/bench_auto_heldout.py: real series from
# R's datasets package and the packages AER, tseries, strucchange, lmtest,
# urca and forecast, none of them used while the automatic search was tuned
# (that used the 24 series of bench/bench_auto.py and the series an issue
# named: UKgas, lh, tseries' nino3 and nino3.4). Each file holds one column
# "value", oldest first; manifest.csv lists name, season length m, forecast
# horizon h and source. Long series are cut to their last values (keep)
# so that the peers' searches stay within minutes.
# Run once from this directory: Rscript export_heldout.R
suppressMessages({
  library(AER); library(tseries); library(strucchange); library(lmtest)
  library(urca); library(forecast)
})
data(ArgentinaCPI, GermanUnemployment, UKNonDurables, USProdIndex, UKInflation,
     OrangeCounty, USMacroG, USMoney, BondYield, DutchSales, PepperPrice, FrozenJuice,
     ChinaIncome, MotorCycles2, MarkPound, DJFranses, package = "AER")
data(USeconomic, tcm, bev, NelPlo, nino, package = "tseries")
data(RealInt, USIncExp, PhillipsCurve, package = "strucchange")
data(valueofstocks, lhur, ip, ChickEgg, package = "lmtest")
data(UKconsumption, package = "urca")

rows <- list()
out <- function(name, x, m, h, source, keep = NULL) {
  x <- as.numeric(x)
  if (!is.null(keep)) x <- tail(x, keep)
  stopifnot(!anyNA(x), length(x) > h + 10)
  write.table(data.frame(value = x), paste0(name, ".csv"), row.names = FALSE,
              col.names = TRUE, quote = FALSE)
  rows[[length(rows) + 1]] <<- data.frame(name = name, m = m, h = h, n = length(x), source = source)
}
# quarterly, the last 8 held out
out("ArgentinaCPI", ArgentinaCPI, 4, 8, "AER")
out("GermanUnemployment", GermanUnemployment[, "unadjusted"], 4, 8, "AER")
out("UKNonDurables", UKNonDurables, 4, 8, "AER")
out("USProdIndex", USProdIndex[, "unadjusted"], 4, 8, "AER")
out("UKInflation", UKInflation[, "actual"], 4, 8, "AER")
out("OrangeCounty.employment", OrangeCounty[, "employment"], 4, 8, "AER")
out("USMacroG.gdp", USMacroG[, "gdp"], 4, 8, "AER")
out("USMacroG.unemp", USMacroG[, "unemp"], 4, 8, "AER")
out("USMoney.m1", USMoney[, "m1"], 4, 8, "AER")
out("USeconomic.rs", USeconomic[, "rs"], 4, 8, "tseries")
out("RealInt", RealInt, 4, 8, "strucchange")
out("woolyrnq", woolyrnq, 4, 8, "forecast")
out("UKconsumption.cons", UKconsumption[, "cons"], 4, 8, "urca")
out("valueofstocks.VST", valueofstocks[, "VST"], 4, 8, "lmtest")
out("presidents_32_110", presidents[32:110], 4, 8, "datasets")
# monthly, the last 18 held out
out("fdeaths", fdeaths, 12, 18, "datasets")
out("Seatbelts.rear", Seatbelts[, "rear"], 12, 18, "datasets")
out("Seatbelts.kms", Seatbelts[, "kms"], 12, 18, "datasets")
out("Seatbelts.VanKilled", Seatbelts[, "VanKilled"], 12, 18, "datasets")
out("Seatbelts.PetrolPrice", Seatbelts[, "PetrolPrice"], 12, 18, "datasets")
out("gas", gas, 12, 18, "forecast", keep = 240)
out("wineind", wineind, 12, 18, "forecast")
out("BondYield", BondYield, 12, 18, "AER")
out("DutchSales", DutchSales, 12, 18, "AER", keep = 240)
out("PepperPrice.black", PepperPrice[, "black"], 12, 18, "AER")
out("FrozenJuice.price", FrozenJuice[, "price"], 12, 18, "AER", keep = 240)
out("tcm1y", tcm[, "tcm1y"], 12, 18, "tseries", keep = 240)
out("USIncExp.expenditure", USIncExp[, "expenditure"], 12, 18, "strucchange", keep = 240)
out("lhur", lhur[, "y"], 12, 18, "lmtest", keep = 240)
out("ip", ip[, "y"], 12, 18, "lmtest", keep = 240)
# annual, the last 6 held out
out("airmiles", airmiles, 1, 6, "datasets")
out("uspop", uspop, 1, 4, "datasets")
out("bev", bev, 1, 6, "tseries")
out("NelPlo.cpi", na.omit(NelPlo[, "cpi"]), 1, 6, "tseries")
out("NelPlo.real.wages", na.omit(NelPlo[, "real.wages"]), 1, 6, "tseries")
out("NelPlo.unemp", na.omit(NelPlo[, "unemp"]), 1, 6, "tseries")
out("NelPlo.stock.prices", na.omit(NelPlo[, "stock.prices"]), 1, 6, "tseries")
out("ChinaIncome.industry", ChinaIncome[, "industry"], 1, 6, "AER")
out("ChickEgg.egg", ChickEgg[, "egg"], 1, 6, "lmtest")
out("PhillipsCurve.u", PhillipsCurve[, "u"], 1, 6, "strucchange")
out("MotorCycles2", MotorCycles2, 1, 6, "AER")
# other non-seasonal series, the last 6 held out
out("beaver2.temp", beaver2$temp, 1, 6, "datasets")
out("airquality.Temp", airquality$Temp, 1, 6, "datasets")
out("EuStockMarkets.SMI", EuStockMarkets[, "SMI"], 1, 6, "datasets", keep = 300)
out("treering_1001_1300", treering[1001:1300], 1, 6, "datasets")
out("MarkPound", MarkPound, 1, 6, "AER", keep = 300)
# weekly, the last 13 held out
out("DJFranses", DJFranses, 52, 13, "AER", keep = 260)
write.csv(do.call(rbind, rows), "manifest.csv", row.names = FALSE, quote = FALSE)
# The tuning series the issue named that bench/data lacked, written beside
# the other R series in bench/data (not part of the held-out table).
for (v in c("nino3", "nino3.4")) {
  write.table(data.frame(value = as.numeric(nino[, v])), file.path("..", paste0(v, ".csv")),
              row.names = FALSE, col.names = TRUE, quote = FALSE)
}
