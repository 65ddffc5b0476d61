'use strict';
// The skylume package: the Node-API module that scripts/build makes in build/skylume.node.
// Types and documentation: index.d.ts and docs/api.md.
const fs = require('node:fs');
const path = require('node:path');

const modulePath = path.join(__dirname, 'build', 'skylume.node');
if (!fs.existsSync(modulePath)) {
  throw new Error(`skylume: ${modulePath} does not exist; run scripts/build in ${__dirname} first ` +
    '(scripts/setup installs what the build needs)');
}
module.exports = require(modulePath);
