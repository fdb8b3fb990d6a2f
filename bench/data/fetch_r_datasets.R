# Writes the series of the fit-quality table from R's datasets package, one
# CSV per series with the single column "value", oldest first.  Run once from
# this directory: Rscript fetch_r_datasets.R
out <- function(name, x) {
  x <- as.numeric(x)
  stopifnot(!anyNA(x))
  write.table(data.frame(value = x), paste0(name, ".csv"), row.names = FALSE,
              col.names = TRUE, quote = FALSE)
}
out("LakeHuron", LakeHuron)
out("lh", lh)
out("nottem", nottem)
out("co2", co2)
out("UKgas", UKgas)
out("UKDriverDeaths", UKDriverDeaths)
out("ldeaths", ldeaths)
out("mdeaths", mdeaths)
out("fdeaths", fdeaths)
out("austres", austres)
out("JohnsonJohnson", JohnsonJohnson)
# presidents has missing quarters; keep its longest complete stretch.
out("presidents_32_110", presidents[32:110])
out("sunspot.year", sunspot.year)
out("BJsales", BJsales)
out("BJsales.lead", BJsales.lead)
out("freeny.x.price.index", freeny.x[, "price index"])
out("freeny.x.income.level", freeny.x[, "income level"])
out("Seatbelts.drivers", Seatbelts[, "drivers"])
out("Seatbelts.PetrolPrice", Seatbelts[, "PetrolPrice"])
out("Seatbelts.law", Seatbelts[, "law"])
out("uspop", uspop)
out("WWWusage", WWWusage)
out("airmiles", airmiles)
out("discoveries", discoveries)
# The first thousand years of the 7,980-year record keep the table quick.
out("treering_1_1000", treering[1:1000])
out("nhtemp", nhtemp)
out("beaver1.temp", beaver1$temp)
out("EuStockMarkets.FTSE", EuStockMarkets[, "FTSE"])
