#pragma once
// A recording cut into pieces at different speeds, each fitted with the recording around it as a
// clip's audio job fits its speed segments: the pieces' sound one after the other, and where a
// sample of the recording lands in it.

#include <cstddef>
#include <functional>
#include <vector>

#include "compositor/src/export/tempo.hpp"

namespace tempo_test {

struct Piece {
  std::size_t source;  // samples of the recording
  double speed;
  bool clip_end = false;  // a clip ends after this piece: no recording is read across its end
};

// Samples of output a piece of `source` samples at `speed` lasts.
std::size_t output_of(const Piece& piece);

// How a piece is fitted: the tempo change, or a reference in its place.
using Fitter = std::function<skylume::PlanarAudio(const skylume::SliceSurroundings&, std::uint64_t target)>;

// The recording cut into `pieces` from its start, each fitted by `fit` (the tempo change unless
// given), the recording around it read up to a clip's end.
skylume::PlanarAudio through_pieces(const skylume::PlanarAudio& recording, const std::vector<Piece>& pieces,
                                    const Fitter& fit = {});

// Where source sample p lands in the output of `pieces`.
double output_place(const std::vector<Piece>& pieces, double p);

}  // namespace tempo_test
