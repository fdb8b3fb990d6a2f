# Maximum-likelihood estimates of R's stats::arima (method = "ML") for the
# exact-diffuse invariance table of tests/python/test_exact_diffuse.py.
# Run from the repository root:
#   Rscript tests/python/data/make_r_arima_ml.R > tests/python/data/r_arima_ml.csv
# R needs only its base datasets here: the series are read from data/.
cases <- list(
  list("AirPassengers", c(0, 1, 1), c(0, 1, 1), 12),
  list("USAccDeaths", c(0, 1, 1), c(0, 1, 1), 12),
  list("UKgas", c(0, 1, 1), c(0, 1, 1), 4),
  list("co2", c(1, 1, 1), c(0, 1, 1), 12),
  list("nottem", c(1, 0, 0), c(2, 1, 0), 12),
  list("fdeaths", c(1, 0, 0), c(0, 1, 1), 12),
  list("Seatbelts_DriversKilled", c(1, 0, 1), c(0, 1, 1), 12),
  list("WWWusage", c(1, 1, 1), c(0, 0, 0), 1),
  list("Nile", c(0, 1, 1), c(0, 0, 0), 1),
  list("LakeHuron", c(1, 1, 0), c(0, 0, 0), 1)
)
cat("series,order,seasonal,period,coef,loglik,code\n")
for (cs in cases) {
  y <- read.csv(file.path("data", paste0(cs[[1]], ".csv")))$value
  fit <- arima(ts(y, frequency = cs[[4]]), order = cs[[2]],
               seasonal = list(order = cs[[3]], period = cs[[4]]), method = "ML",
               optim.control = list(maxit = 1000))
  cat(sprintf("%s,%s,%s,%d,%s,%.10f,%d\n", cs[[1]], paste(cs[[2]], collapse = " "),
              paste(cs[[3]], collapse = " "), cs[[4]],
              paste(sprintf("%.8f", coef(fit)), collapse = " "), fit$loglik, fit$code))
}
