// Sends a score to the scoreboard server and answers the current top ten.
exports.submit = function (http, server, player, score) {
    return http.post(server + "/scores", { player: player, score: score })
        .then(function () { return http.get(server + "/top?count=10"); });
};
