// An update the back end offers, and its installation under way or failed:
// the update's slice of the page's store (features/update/update.ts changes
// it).

export interface UpdateOffer {
  version: string;
  notes: string;
}

export interface UpdateState {
  updateOffer: UpdateOffer | null;
  installing: boolean;
  installFailed: boolean;
}

export const initialUpdate = (): UpdateState => ({ updateOffer: null, installing: false, installFailed: false });
