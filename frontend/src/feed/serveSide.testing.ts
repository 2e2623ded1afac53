// Serve's side of the live feed's proof, for the page's tests: a fake
// socket hands it what the page sends, and it answers as a serve holding
// `key` would.
import { createHmac } from "node:crypto";
import { FEED_PAGE_LABEL, FEED_SERVE_LABEL, feedProofMessage } from "./feedController";

export const hmacHex = (key: string, message: string) => createHmac("sha256", key).update(message).digest("hex");

export class ServeSide {
  /** What the page sent. */
  sent: string[] = [];
  serveNonce = "ab".repeat(32);
  private pageNonce = "";

  constructor(
    private key: () => string,
    private deliver: (frame: unknown) => void,
    private drop: () => void,
  ) {}

  /** One message from the page. */
  take(text: string): void {
    this.sent.push(text);
    const m = JSON.parse(text) as { type: string; nonce?: string; proof?: string };
    if (m.type === "hello" && m.nonce) {
      this.pageNonce = m.nonce;
      const proof = hmacHex(this.key(), feedProofMessage(FEED_SERVE_LABEL, m.nonce, this.serveNonce));
      queueMicrotask(() => this.deliver({ type: "challenge", nonce: this.serveNonce, proof }));
    } else if (m.type === "answer") {
      const right = hmacHex(this.key(), feedProofMessage(FEED_PAGE_LABEL, this.pageNonce, this.serveNonce));
      queueMicrotask(() => (m.proof === right ? this.deliver({ type: "ready" }) : this.drop()));
    }
  }
}
