#pragma once

// A plain file host on another origin than the cloud API (stand-in for the
// object storage that serves media downloads).
namespace cloudsim {
class FileHost;
}  // namespace cloudsim
