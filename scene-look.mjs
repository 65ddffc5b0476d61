// skylume/scene-look for `import`: the same functions as `require('skylume/scene-look')`.
import { createRequire } from 'node:module';

const look = createRequire(import.meta.url)('./scene-look.js');
export const { sceneLook, setSceneWithLook } = look;
