#pragma once

namespace cloudsim {

class CloudSim;

class MediaJobStore {
public:
    explicit MediaJobStore(CloudSim &sim) : _sim(sim) {}

private:
    CloudSim &_sim;
};

}  // namespace cloudsim
