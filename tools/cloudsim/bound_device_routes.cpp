#include "cloud_sim.h"

namespace cloudsim {

void CloudSim::installBoundDeviceRoutes() {}

}  // namespace cloudsim
