// What the images of a store share: each user's own area of the pool, where
// the layers that user loaded and their files are kept once (image.h:
// Sharing), and the record in each image of what it was built from.
//
//   ROOT/pool/UID/                the area of the user UID: made 0755 by
//                                 that user, used only when it is theirs
//                                 and nobody else may write it
//   ROOT/pool/UID/lock            shared by loads, exclusive for a sweep
//   ROOT/pool/UID/due~X           a sweep is due: an image went
//   ROOT/pool/UID/loading~X       a load at work, or one that never finished
//   ROOT/pool/due~UID~X           a sweep is due in the area of UID, told by
//                                 another user who removed one of theirs
//   ROOT/images/NAME/layers       the image's layers and whose area keeps them
//
// A sweep takes the lock exclusively, without waiting: while any load
// holds it, the sweep is left to the last command that finds it due.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace store {

struct Store;

// ROOT/images/NAME/layers.
inline constexpr std::string_view layersFile = "layers";

// What an image was built from, as its layers file says.
struct ImageLayers {
  std::string pool;  // the user ID whose area keeps them
  std::vector<image::LayerUsed> layers;
};
std::string encodeImageLayers(const ImageLayers& layers);
// The layers file of the image directory `dir`, open as `dirFd` (a regular
// file, never reached through a link); no pool and no layers when it has
// none (an image of an earlier kestrune).
sys::Result<ImageLayers> readImageLayers(int dirFd, const std::string& dir);
// The same for the image directory `dir` opened by its path, for the
// store's own work on its images.
sys::Result<ImageLayers> readImageLayers(const std::string& dir);

// What an area is opened for.
enum class Use {
  Load,   // made when missing, held against sweeps, the load marked at work
  Read,   // held against sweeps while a save reads it
  Sweep,  // neither: only marked due and swept
};

class SharedArea {
 public:
  // The caller's area of the store at `root`, held until Release as `use`
  // says. An area that is not the caller's alone, or cannot be had, shares
  // nothing.
  static SharedArea Open(const std::string& root, Use use);
  SharedArea(SharedArea&&) = default;
  SharedArea& operator=(SharedArea&&) = delete;
  ~SharedArea();

  image::Sharing sharing() const { return {area_ ? area_.get() : -1}; }
  std::string uid() const;

  // The load's work was published whole: nothing of it is left to sweep.
  void LoadDone();
  // Something that the area's layers were kept for went.
  void Due();
  // Lets go of the area; sweeps it when a sweep is due and no load holds it.
  void Release(const Store& store);

 private:
  SharedArea(std::string root, sys::Fd area, sys::Fd lock)
      : root_(std::move(root)), area_(std::move(area)), lock_(std::move(lock)) {}
  bool sweep(const Store& store);

  std::string root_;
  sys::Fd area_;
  sys::Fd lock_;
  std::string marker_;  // this load's loading~X
};

// Tells the area of `uid` (another user's) that a sweep is due there.
void TellDue(const std::string& root, const std::string& uid);

}  // namespace store
