function pad(n) {
    return n < 10 ? "0" + n : "" + n;
}

exports.format = function (hours, minutes) {
    return pad(hours) + pad(minutes);
};
