// Loads the module under test: SKYLUME_NODE_MODULE, else build/skylume.node from the project root.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const modulePath = process.env.SKYLUME_NODE_MODULE ?? path.join(root, 'build', 'skylume.node');
export const skylume = createRequire(import.meta.url)(modulePath);
export const projectRoot = root;
