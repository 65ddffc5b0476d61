// The skylume package for `import`: the same module object as `require('skylume')`, as the default
// export and as one named export per function.
import { createRequire } from 'node:module';

const skylume = createRequire(import.meta.url)('./index.js');
export default skylume;

export const {
  setRect, setParam, readFrame, setScene, createView, exportGif, setPlaying, destroyView, exportMulti,
  presentTime, probeBackend, segmentFrame, remuxSeekable, setActiveClip, loudnessGainDb, cancelGifExport,
  createGifExportControl, segmentationRuntimeAvailable,
} = skylume;
