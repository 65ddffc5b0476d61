// Type declarations of skylume/scene-look (scene-look.js, scene-look.mjs): a preview view's
// setParam settings taken from a scene document. The mapping is in docs/api.md (Views).

import type { SceneDocument, ViewId, ViewParams } from './index';

/** One setParam key with a value of its type. */
export type SceneLookSetting = { [K in keyof ViewParams]: [K, ViewParams[K]] }[keyof ViewParams];

/**
 * The setParam key and value pairs that give a view the look the exports draw for `scene`:
 * padding, shadow, backgroundBlur (a boolean `effects.blur` as 0.5 or 0), roundness 1, motionBlur 0,
 * webcamSize, webcamShape, webcamMirror, cursorSize, cursorClickBounce, cursorSmoothing,
 * cursorMotionBlur and cursorModel3d (false when absent), in that order.
 */
export function sceneLook(scene: SceneDocument): SceneLookSetting[];

/** Sets each of {@link sceneLook}'s settings on the view, then the scene (`JSON.stringify(scene)`). */
export function setSceneWithLook(
  skylume: Pick<typeof import('./index'), 'setParam' | 'setScene'>, view: ViewId, scene: SceneDocument): void;
