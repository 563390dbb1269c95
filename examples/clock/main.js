// Shows hours and minutes, one digit on each of four cubes.
var digits = require("./lib/digits.js");

function show(cubes, now) {
    var text = digits.format(now.getHours(), now.getMinutes());
    for (var i = 0; i < cubes.length && i < text.length; ++i)
        cubes[i].showDigit(text[i]);
}

module.exports = { show: show };
