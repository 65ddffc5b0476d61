'use strict';
// skylume/scene-look: the look settings of a preview view taken from a scene document, so that the
// preview shows what the exports of that scene write. Loads nothing: pass the loaded module.
//
// The exports read their look from the scene itself; a view reads its look from setParam. Each
// setting below is the scene value the exports use for it, or the constant they use where they take
// nothing from the scene:
//   - backgroundColor: the exports' colour under a background that cannot be drawn is a fixed dark
//     grey, which is also a new view's value: it is left alone (the scene's own background is
//     drawn by both);
//   - roundness: 1 in the exports (the corner radius itself comes from effects.roundnessFrac,
//     which both read from the scene);
//   - motionBlur: one tap in the exports (with a scene, the screen's motion blur comes from
//     effects.motionBlur, read by both).
// cursorShow and cursorAutoHide follow the scene's cursor record when the scene is set.
// Types: scene-look.d.ts.

/**
 * The setParam key and value pairs that give a view the look of `scene` (a scene document object).
 * @param {import('./index').SceneDocument} scene
 * @returns {Array<[string, number | boolean | string]>}
 */
function sceneLook(scene) {
  const { effects, layout, cursor } = scene;
  // The scene reads a boolean blur as 0.5 (true) or 0 (false).
  const blur = typeof effects.blur === 'boolean' ? (effects.blur ? 0.5 : 0) : effects.blur;
  return [
    ['padding', effects.padding],
    ['shadow', effects.shadow],
    ['backgroundBlur', blur],
    ['roundness', 1],
    ['motionBlur', 0],
    ['webcamSize', layout.webcamSize],
    ['webcamShape', layout.webcamShape],
    ['webcamMirror', layout.webcamMirror],
    ['cursorSize', cursor.size],
    ['cursorClickBounce', cursor.clickBounce],
    ['cursorSmoothing', cursor.smoothing],
    ['cursorMotionBlur', cursor.motionBlur],
    ['cursorModel3d', cursor.model3d ?? false],
  ];
}

/**
 * Sets the scene on a view together with the look settings it implies.
 * @param {{ setParam: Function, setScene: Function }} skylume the loaded module
 * @param {number} view a view id
 * @param {import('./index').SceneDocument} scene a scene document object
 */
function setSceneWithLook(skylume, view, scene) {
  for (const [key, value] of sceneLook(scene)) skylume.setParam(view, key, value);
  skylume.setScene(view, JSON.stringify(scene));
}

module.exports = { sceneLook, setSceneWithLook };
