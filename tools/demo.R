# The main job. Until fitting lands it loads the package and lists the
# registered native entries with their argument counts.
library(tork)
routines <- getDLLRegisteredRoutines("tork")$.C
for (name in names(routines))
  cat(sprintf("%-24s %2d arguments\n", name, routines[[name]]$numParameters))
