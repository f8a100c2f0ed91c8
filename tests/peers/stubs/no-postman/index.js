// Empty on purpose: prism requires this module at load time for a collection
// format the tests never give it.
module.exports = {};
