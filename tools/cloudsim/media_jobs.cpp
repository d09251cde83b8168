#include "cloud_sim.h"
#include "media_jobs.h"

namespace cloudsim {

void CloudSim::installMediaRoutes() {}

}  // namespace cloudsim
